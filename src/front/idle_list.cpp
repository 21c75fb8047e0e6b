#include "front/idle_list.hpp"

namespace ug::front {

void IdleList::add(IdleEntry& e, Clock::duration timeout, const asio::any_io_executor& ex) {
  if (!timer_) timer_.emplace(ex);
  Queue* q = nullptr;
  for (auto& x : queues_)
    if (x.timeout == timeout) q = &x;
  if (!q) q = &queues_.emplace_back(Queue{timeout});
  e.list_ = this;
  e.timeout_ = timeout;
  e.deadline_ = Clock::now() + timeout;
  e.next_ = nullptr;
  e.prev_ = q->tail;
  if (q->tail)
    q->tail->next_ = &e;
  else
    q->head = &e;
  q->tail = &e;
  if (e.deadline_ < armed_for_) arm();
}

void IdleList::remove(IdleEntry& e) {
  if (e.list_ != this) return;
  for (auto& q : queues_) {
    if (q.timeout != e.timeout_) continue;
    (e.prev_ ? e.prev_->next_ : q.head) = e.next_;
    (e.next_ ? e.next_->prev_ : q.tail) = e.prev_;
    break;
  }
  e.prev_ = e.next_ = nullptr;
  e.list_ = nullptr;
  // The timer stays armed; a firing that finds nothing due re-arms.
}

void IdleList::arm() {
  Clock::time_point first = Clock::time_point::max();
  for (auto& q : queues_)
    if (q.head && q.head->deadline_ < first) first = q.head->deadline_;
  armed_for_ = first;
  if (!timer_) return;
  if (first == Clock::time_point::max()) {
    timer_->cancel();
    return;
  }
  timer_->expires_at(first);
  timer_->async_wait([this](std::error_code ec) {
    if (!ec) on_timer();
  });
}

void IdleList::on_timer() {
  armed_for_ = Clock::time_point::max();
  const auto now = Clock::now();
  for (auto& q : queues_) {
    while (q.head && q.head->deadline_ <= now) {
      IdleEntry* e = q.head;
      remove(*e);
      e->idle_expired();  // may destroy e
    }
  }
  arm();
}

void IdleList::shutdown() {
  // Waiting connections go down with the event loop; just forget them.
  for (auto& q : queues_) {
    for (IdleEntry* e = q.head; e;) {
      IdleEntry* next = e->next_;
      e->list_ = nullptr;
      e->prev_ = e->next_ = nullptr;
      e = next;
    }
    q.head = q.tail = nullptr;
  }
  // The timer goes now, while the event loop's services still exist.
  timer_.reset();
}

}  // namespace ug::front
