#include "core/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <stdexcept>

#include "core/direct_syscall.hpp"
#include "core/syserr.hpp"

namespace ug {

namespace {
// Set by turn, run and run_until, and for a while by the destructor; constructing a loop doesn't
// set it.
thread_local Loop* this_thread_loop = nullptr;

int clamp_ms(std::chrono::milliseconds w) {
  return w.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                      : static_cast<int>(w.count());
}

// Hands an event to its watcher without the sanitizer's dynamic-type check
// of the call: that check probes memory through a pipe, so with no free
// descriptor (an accept backing off on EMFILE) it reports every watcher it
// has not seen before as an object of the wrong type, and ends the process.
__attribute__((no_sanitize("vptr"))) void deliver(Watcher* w, std::uint32_t events) { w->on_events(events); }

// While a loop runs (and while it is torn down), its spares are this
// thread's; after, whatever was before (none, outside every loop). A turn
// called on its own leaves them this thread's until the loop is destroyed.
class Running {
 public:
  explicit Running(Loop& l) : prev_(Spares::here()) { Spares::make_here(&l.spares()); }
  ~Running() { Spares::make_here(prev_); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Spares* prev_;
};
}  // namespace

Loop* Loop::current() { return this_thread_loop; }

// --- the manual clock -----------------------------------------------------------

ManualClock::ManualClock(Mode mode) : mode_(mode), t_(Clock::now().time_since_epoch().count()) {}

ManualClock::~ManualClock() { assert(loops_.empty() && "a loop outlives its manual clock"); }

void ManualClock::advance(Clock::duration d) {
  t_.fetch_add(d.count(), std::memory_order_acq_rel);
  std::lock_guard lk(mu_);
  for (Follower& f : loops_) f.loop->wake();
}

bool ManualClock::settle(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  for (Follower& f : loops_) {
    const std::uint64_t ticket = ++f.asked;
    Loop* l = f.loop;
    l->post([this, l, ticket] {
      std::lock_guard lk(mu_);
      for (Follower& g : loops_)
        if (g.loop == l) g.ran = ticket;
    });
  }
  return cv_.wait_for(lk, bound, [this] {
    for (const Follower& f : loops_)
      if (f.idle != f.asked) return false;
    return true;
  });
}

void ManualClock::follow(Loop* l) {
  std::lock_guard lk(mu_);
  loops_.push_back(Follower{l});
}

void ManualClock::leave(Loop* l) {
  std::lock_guard lk(mu_);
  std::erase_if(loops_, [l](const Follower& f) { return f.loop == l; });
  cv_.notify_all();
}

bool ManualClock::idle(Loop* l, Clock::time_point next) {
  if (mode_ == Mode::jumping && next != kNoDeadline) {
    Clock::rep want = next.time_since_epoch().count();
    Clock::rep have = t_.load(std::memory_order_acquire);
    while (have < want && !t_.compare_exchange_weak(have, want, std::memory_order_acq_rel)) {
    }
    return true;
  }
  std::lock_guard lk(mu_);
  for (Follower& f : loops_)
    if (f.loop == l && f.idle != f.ran) {
      f.idle = f.ran;
      cv_.notify_all();
    }
  return false;
}

// --- the loop ------------------------------------------------------------------

Loop::Loop(ManualClock* clock) : manual_(clock), now_(clock_now()) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) throw std::runtime_error("epoll_create1: " + sys_error_text(errno));
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    int e = errno;
    ::close(ep_);
    throw std::runtime_error("eventfd: " + sys_error_text(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    int e = errno;
    ::close(wake_);
    ::close(ep_);
    throw std::runtime_error("epoll_ctl: " + sys_error_text(e));
  }
  ready_.reserve(256);
  running_.reserve(256);
  early_.reserve(256);
  late_.reserve(256);
  heap_.reserve(256);
  if (manual_ != nullptr) manual_->follow(this);
}

Loop::~Loop() {
  Loop* prev = this_thread_loop;
  this_thread_loop = this;
  const Running running(*this);  // what the tasks held comes back to these spares
  for (int round = 0; round < 100 && !(ready_.empty() && early_.empty() && late_.empty()); ++round) run_ready();
  // Destroying a task destroys what it awaits; what those destructors wake
  // is not run any more.
  // The tasks first, then the long-lived roots (the connections, whose
  // frames hold what the tasks of their requests use); whatever a
  // destructor starts meanwhile goes the same way.
  while (roots_.next != &roots_ || long_roots_.next != &long_roots_) {
    task_detail::Detached::destroy_all(roots_);
    LongRootTask::destroy_all(long_roots_);
  }
  ready_.clear();
  early_.clear();
  late_.clear();
  this_thread_loop = prev == this ? nullptr : prev;
  for (TimerNode* t : heap_) t->index = TimerNode::kNotArmed;
  heap_.clear();
  if (manual_ != nullptr) manual_->leave(this);
  ::close(wake_);
  ::close(ep_);
}

int Loop::add(int fd, Watcher* w) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = w;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Loop::add(int fd, Watcher* w, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Loop::modify(int fd, Watcher* w, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

int Loop::remove(int fd) { return ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno; }

// --- timers ------------------------------------------------------------------

void Loop::heap_swap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index = a;
  heap_[b]->index = b;
}

// Moves an entry towards the root while it is due before its parent; the entry at 4 is compared
// with 1, then with 0.
void Loop::heap_up(std::size_t i) {
  while (i > 0) {
    std::size_t p = (i - 1) / 2;
    if (!(heap_[i]->when < heap_[p]->when)) break;
    heap_swap(i, p);
    i = p;
  }
}

void Loop::heap_down(std::size_t i) {
  const std::size_t n = heap_.size();
  while (true) {
    std::size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && heap_[l]->when < heap_[m]->when) m = l;
    if (r < n && heap_[r]->when < heap_[m]->when) m = r;
    if (m == i) return;
    heap_swap(i, m);
    i = m;
  }
}

// An armed node is moved within the heap rather than added twice: an earlier time can only send it
// up, a later or equal one only down.
void Loop::arm(TimerNode& t, Clock::time_point when) {
  if (t.armed()) {
    Clock::time_point old = t.when;
    t.when = when;
    if (when < old)
      heap_up(t.index);
    else
      heap_down(t.index);
    return;
  }
  t.when = when;
  t.index = heap_.size();
  heap_.push_back(&t);
  heap_up(t.index);
}

void Loop::disarm(TimerNode& t) {
  if (!t.armed()) return;
  std::size_t i = t.index;
  std::size_t last = heap_.size() - 1;
  // Removal from the end keeps the array dense. With five entries, disarming index 1 swaps it with
  // index 4, pops the end, and then places the entry now at 1.
  if (i != last) heap_swap(i, last);
  heap_.pop_back();
  t.index = TimerNode::kNotArmed;
  if (i < heap_.size()) {
    // The moved entry comes from another branch and may be due earlier than its new parent or
    // later than its children; at most one of the two calls moves it.
    heap_down(i);
    heap_up(i);
  }
}

void Loop::fire_timers() {
  while (!heap_.empty() && heap_.front()->when <= now_) {
    TimerNode* t = heap_.front();
    // Taken out before the call, so the callback may arm the same node again.
    disarm(*t);
    t->fire(t);
  }
}

int Loop::wait_ms(std::chrono::milliseconds max_wait) const {
  if (!ready_.empty() || !early_.empty() || !late_.empty()) return 0;
  std::chrono::milliseconds w = max_wait;
  if (!heap_.empty()) {
    auto left = heap_.front()->when - clock_now();
    if (left <= Clock::duration::zero()) return 0;
    // A manual clock's timers fall due only when it is advanced, which
    // wakes the wait.
    if (manual_ != nullptr) return w.count() < 0 ? -1 : clamp_ms(w);
    // Rounded up, so a timer is never found not yet due after the wait.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (w.count() < 0 || ms < w) w = ms;
  }
  if (w.count() < 0) return -1;
  return clamp_ms(w);
}

// --- other threads -------------------------------------------------------------

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard lk(post_mu_);
    posted_.push_back(std::move(fn));
  }
  // Only the post that flips the flag writes; later ones rely on that pending wake-up.
  if (!wake_sent_.exchange(true, std::memory_order_acq_rel)) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

void Loop::stop() {
  stop_.store(true, std::memory_order_release);
  wake();
}

void Loop::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Loop::run_posted() {
  std::uint64_t got;
  (void)!::read(wake_, &got, sizeof got);
  // Cleared before the queue is taken: a post arriving after the swap then writes a new wake-up.
  // Cleared afterwards, it could leave that function queued with nothing to wake the loop.
  wake_sent_.store(false, std::memory_order_release);
  {
    std::lock_guard lk(post_mu_);
    // Swapping keeps the lock short and lets the functions call post() themselves without
    // deadlock; what they post waits for a later turn.
    posted_run_.swap(posted_);
  }
  for (auto& fn : posted_run_) fn();
  posted_run_.clear();
}

// --- turns ---------------------------------------------------------------------

void Loop::run_ready() {
  // Tasks made ready while these run wait for the next turn, so events and
  // timers are looked at between batches.
  running_.swap(ready_);
  for (run_at_ = 0; run_at_ < running_.size(); ++run_at_) running_[run_at_].resume();
  running_.clear();
  run_at_ = 0;
  if (early_.empty() && late_.empty()) return;
  late_run_ = true;
  run_queue(early_);
  run_queue(late_);
  late_run_ = false;
}

void Loop::run_queue(std::vector<std::coroutine_handle<>>& q) {
  running_.swap(q);
  for (std::size_t i = 0; i < running_.size(); ++i) running_[i].resume();
  running_.clear();
}

int Loop::wait_manual(epoll_event* evs, int wait) {
  // Only a turn that finds nothing to do counts as idle.
  int n = sys::epoll_wait(ep_, evs, kEvents, 0);
  if (n != 0) return n;
  if (manual_->idle(this, heap_.empty() ? kNoDeadline : heap_.front()->when)) return 0;
  return sys::epoll_wait(ep_, evs, kEvents, wait);
}

void Loop::turn(std::chrono::milliseconds max_wait) {
  this_thread_loop = this;
  // Stays this thread's spares after the turn (until run() returns, or the
  // loop is destroyed).
  Spares::make_here(&spares_);
  // Before the wait: the memory a burst left beyond the spares' bounds goes
  // back to the system.
  spares_.tidy();
  epoll_event evs[kEvents];
  const int wait = wait_ms(max_wait);
  int n;
  if (manual_ == nullptr) [[likely]] {
    n = sys::epoll_wait(ep_, evs, kEvents, wait);
    now_ = Clock::now();
  } else {
    n = wait != 0 ? wait_manual(evs, wait) : sys::epoll_wait(ep_, evs, kEvents, wait);
    now_ = manual_->now();
  }
  streak_ = 0;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.ptr == nullptr) {
      run_posted();
      continue;
    }
    deliver(static_cast<Watcher*>(evs[i].data.ptr), evs[i].events);
  }
  fire_timers();
  run_ready();
}

void Loop::run() {
  this_thread_loop = this;
  const Running running(*this);
  run_ready();
  while (!stop_.load(std::memory_order_acquire)) turn(std::chrono::milliseconds(-1));
}

void Loop::run_until(const std::function<bool()>& done) {
  this_thread_loop = this;
  const Running running(*this);
  run_ready();
  while (!done()) turn(std::chrono::milliseconds(-1));
}

bool Loop::run_until(const std::function<bool()>& done, Clock::duration bound) {
  this_thread_loop = this;
  const Running running(*this);
  const auto end = Clock::now() + bound;
  run_ready();
  while (!done()) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return done();
    turn(std::chrono::ceil<std::chrono::milliseconds>(left));
  }
  return true;
}

// --- sleeping ----------------------------------------------------------------

namespace {

// Lives in the suspended coroutine's frame, which keeps the node in place while armed. Destroying
// the frame early disarms it, so the heap keeps no dangling pointer.
struct SleepAwaiter {
  Loop* loop;
  Clock::time_point when;
  struct Node : TimerNode {
    std::coroutine_handle<> h;
    Loop* loop = nullptr;
  } node;

  bool await_ready() const noexcept { return when <= loop->now(); }
  void await_suspend(std::coroutine_handle<> h) {
    node.h = h;
    node.loop = loop;
    node.fire = [](TimerNode* t) {
      auto* n = static_cast<Node*>(t);
      n->loop->schedule(n->h);
    };
    loop->arm(node, when);
  }
  void await_resume() noexcept {}
  ~SleepAwaiter() {
    if (node.armed()) loop->disarm(node);
  }
};

}  // namespace

Task<void> sleep_for(Clock::duration d) { co_await sleep_until(Loop::current()->clock_now() + d); }

Task<void> sleep_until(Clock::time_point when) {
  // Needs a loop that has already run on this thread, as the awaiter uses the pointer unchecked.
  Loop* l = Loop::current();
  co_await SleepAwaiter{l, when, {}};
}

}  // namespace ug
