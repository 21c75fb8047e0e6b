#include "app/serve_loop.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/log.hpp"
#include "core/syserr.hpp"
#include "front/server.hpp"

namespace ug::app {

using std::chrono::milliseconds;

milliseconds next_accept_delay(milliseconds prev) {
  if (prev.count() <= 0) return milliseconds(5);
  milliseconds next = prev * 2;
  return next > milliseconds(1000) ? milliseconds(1000) : next;
}

std::string format_delay(milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() > 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool ConnectionSlots::take() {
  if (limit_ == 0) return true;
  if (used_.fetch_add(1) < limit_) return true;
  used_.fetch_sub(1);
  return false;
}

void ConnectionSlots::give() {
  if (limit_ == 0) return;
  used_.fetch_sub(1);
  if (!wanted_.load() || !wanted_.exchange(false)) return;
  std::lock_guard lk(hook_mu_);
  if (room_) room_();
}

void ConnectionSlots::set_room_hook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu_);
  room_ = std::move(hook);
}

namespace {

bool is_transient(int e) {
  return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT;
}

// Level-triggered and exclusive: an arrival wakes one idle worker, and a
// listener that still has connections waiting is reported again at the next
// wait of every loop that has it. So a worker accepts only when it saw
// something waiting, and never ends a batch with an accept that finds
// nothing (which still costs the kernel a socket made and freed); only two
// workers that saw the same connection race for it.
constexpr std::uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;

class Acceptor;

// The listener as one worker's loop sees it. Its timer ends the process's
// back-off pause when this worker started it.
struct Point final : Watcher, TimerNode {
  Acceptor* acc = nullptr;
  Loop* loop = nullptr;

  void on_events(std::uint32_t events) override;
  static void on_timer(TimerNode* t);
};

// Why accepting is paused; while any reason holds, the listener is out of
// every loop (a connection left waiting would otherwise report it without
// end) and no worker accepts. The reasons come and go independently: the
// listener goes back when the last one is gone.
enum Pause : unsigned {
  back_off = 1u << 0,  // a passing accept failure, until the delay is over
  full = 1u << 1,      // every connection slot is in use, until one is given back
};

// What every worker shares: the listener, the pause of the process (the one
// back-off delay, the connection slots), and the failure that ends serving.
// Loop::add and Loop::remove are one epoll_ctl each, so any worker may put
// the listener into or take it out of every loop.
class Acceptor {
 public:
  Acceptor(int fd, std::string_view path, const ConnectionSink& sink, Point* points, std::size_t n,
           ConnectionSlots* slots)
      : fd_(fd), prefix_("accept unix " + std::string(path) + ": "), sink_(sink), points_(points),
        n_(n), slots_(slots != nullptr && slots->limit() != 0 ? slots : nullptr) {}

  // Registers the listener on every loop; false (serving has ended, with
  // the failure when one cannot take it) otherwise.
  bool attach() {
    // The hook takes mu_: it is set and cleared outside it.
    if (slots_ != nullptr) slots_->set_room_hook([this] { resume(Pause::full); });
    std::lock_guard lk(mu_);
    return !stopped_ && put_in_locked();
  }
  // Lets go of the slots (after the listener is out of every loop): a
  // connection that ends from now on calls nothing here.
  void detach_slots() {
    if (slots_ != nullptr) slots_->set_room_hook({});
  }

  // Takes one connection (aborted ones are skipped). Runs on p's loop with
  // the events the listener reported.
  void accept_one(Point& p, std::uint32_t events) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return;
      // A connection is accepted only with a slot for it: none free, and
      // accepting pauses until a connection ends.
      if (slots_ != nullptr && !slots_->take()) {
        pause_if_full();
        return;
      }
      // The peer's name comes with the connection: no call of its own.
      alignas(sockaddr_un) char name[front::kUnixNameBuffer] = {};
      socklen_t len = sizeof name;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(name), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (backed_off_.load(std::memory_order_relaxed)) reset_delay();
        // The slot now belongs to the connection, which gives it back at its end.
        sink_(*p.loop, fd, front::unix_name_text(name));
        return;
      }
      int e = errno;
      if (slots_ != nullptr) slots_->give();
      // Another worker took it: the listener is reported again while any
      // waits. A listener that reports a hang-up and has nothing to take
      // would be reported again at once, for ever: that is a failure.
      if ((e == EAGAIN || e == EWOULDBLOCK) && (events & (EPOLLHUP | EPOLLERR)) == 0) return;
      // The peer gave up between the handshake and accept: nothing to report.
      if (e == ECONNABORTED) continue;
      if (is_transient(e))
        back_off(p, e);
      else
        fail(prefix_ + "accept4: " + sys_error_text(e));
      return;
    }
  }

  // The back-off delay is over.
  void end_back_off() { resume(Pause::back_off); }

  // The first failure that ends serving; accepting stops everywhere.
  void fail(std::string text) {
    std::lock_guard lk(mu_);
    fail_locked(std::move(text));
  }

  std::string wait_for_failure() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
    return failure_;
  }

  // Counts loops that have let the listener go.
  void detached() {
    std::lock_guard lk(mu_);
    ++detached_;
    cv_.notify_all();
  }
  void wait_detached(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return detached_ >= n; });
  }

 private:
  // Accepting pauses for `why`: the first reason takes the listener out of
  // every loop.
  void pause_locked(Pause why) {
    const bool was = paused_ != 0;
    paused_ |= why;
    if (was || stopped_) return;
    closed_.store(true, std::memory_order_release);
    take_out_locked();
  }
  // `why` no longer holds: once no reason is left, the listener goes back
  // into every loop.
  void resume(Pause why) {
    std::lock_guard lk(mu_);
    if ((paused_ & why) == 0) return;
    // A worker that looked before the pause may have taken the slot again:
    // then the pause stays, and the next connection to end calls again.
    if (why == Pause::full && slots_->wait_for_room()) return;
    paused_ &= ~static_cast<unsigned>(why);
    if (paused_ != 0 || stopped_) return;
    if (put_in_locked()) closed_.store(false, std::memory_order_release);
  }

  // A take found every slot in use. Either a connection that ends later
  // sees the wish and calls the hook (which finds the pause in place, as
  // it waits for the lock), or this sees its room and keeps accepting (the
  // listener reports again). Room is never missed.
  void pause_if_full() {
    std::lock_guard lk(mu_);
    if (!slots_->wait_for_room()) return;
    pause_locked(Pause::full);
  }

  // One back-off for the whole process: the worker that meets the failure
  // logs it, pauses accepting and ends the pause with its timer when the
  // delay is over. A worker that fails while a back-off runs leaves it at
  // that.
  void back_off(Point& p, int e) {
    std::lock_guard lk(mu_);
    if ((paused_ & Pause::back_off) != 0 || stopped_) return;
    delay_ = next_accept_delay(delay_);
    backed_off_.store(true, std::memory_order_relaxed);
    log_line("http: Accept error: " + prefix_ + "accept4: " + sys_error_text(e) + "; retrying in " +
             format_delay(delay_));
    pause_locked(Pause::back_off);
    p.loop->arm(p, p.loop->clock_now() + delay_);
  }

  void reset_delay() {
    std::lock_guard lk(mu_);
    delay_ = milliseconds(0);
    backed_off_.store(false, std::memory_order_relaxed);
  }

  bool put_in_locked() {
    for (std::size_t i = 0; i < n_; ++i) {
      int e = points_[i].loop->add(fd_, &points_[i], kListenEvents);
      if (e != 0 && e != EEXIST) {
        fail_locked(prefix_ + "epoll_ctl: " + sys_error_text(e));
        return false;
      }
    }
    return true;
  }
  void take_out_locked() {
    for (std::size_t i = 0; i < n_; ++i) (void)points_[i].loop->remove(fd_);
  }

  void fail_locked(std::string text) {
    if (stopped_) return;
    stopped_ = true;
    closed_.store(true, std::memory_order_release);
    take_out_locked();
    failure_ = std::move(text);
    cv_.notify_all();
  }

  const int fd_;
  const std::string prefix_;
  const ConnectionSink& sink_;
  Point* const points_;
  const std::size_t n_;
  ConnectionSlots* const slots_;  // null without a connection limit
  // Set while accepting is paused and once serving ended: no worker
  // accepts then.
  std::atomic<bool> closed_{false};
  // The delay is not zero (read without the lock after each success).
  std::atomic<bool> backed_off_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  milliseconds delay_{0};
  unsigned paused_ = 0;  // the Pause reasons that hold
  bool stopped_ = false;
  std::string failure_;
  std::size_t detached_ = 0;
};

void Point::on_events(std::uint32_t events) { acc->accept_one(*this, events); }

void Point::on_timer(TimerNode* t) { static_cast<Point*>(t)->acc->end_back_off(); }

}  // namespace

std::string serve_loop(int listen_fd, std::string_view path, WorkerPool& workers,
                       const ConnectionSink& sink, std::stop_token stop, ConnectionSlots* slots) {
  const std::size_t n = workers.size();
  auto points = std::make_unique<Point[]>(n);
  Acceptor acc(listen_fd, path, sink, points.get(), n, slots);
  for (std::size_t i = 0; i < n; ++i) {
    points[i].acc = &acc;
    points[i].loop = &workers.at(i);
    points[i].fire = &Point::on_timer;
  }
  std::stop_callback on_stop(stop, [&acc] { acc.fail(""); });
  (void)acc.attach();
  std::string why = acc.wait_for_failure();

  // The listener is out of every loop by now. Each loop disarms its timer,
  // and the count is taken a turn later, after any event of the listener
  // already fetched with the last wait has been looked at.
  for (std::size_t i = 0; i < n; ++i) {
    Point* pp = &points[i];
    pp->loop->post([pp] {
      pp->loop->disarm(*pp);
      pp->loop->post([pp] { pp->acc->detached(); });
    });
  }
  acc.wait_detached(n);
  acc.detach_slots();
  return why;
}

}  // namespace ug::app
