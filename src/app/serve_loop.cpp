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

#include "core/log.hpp"
#include "core/syserr.hpp"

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

namespace {

// Connections taken per wake-up before the worker's other work gets a turn.
constexpr int kBatch = 32;

bool is_transient(int e) {
  return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT;
}

class Acceptor;

// The listener as one worker's loop sees it. Its timer either ends the
// process's back-off pause (when this worker started it) or carries on with
// a backlog that one batch did not empty.
struct Point final : Watcher, TimerNode {
  Acceptor* acc = nullptr;
  Loop* loop = nullptr;
  bool owns_pause = false;

  void on_events(std::uint32_t events) override;
  static void on_timer(TimerNode* t);
};

// What every worker shares: the listener, the one back-off delay of the
// process, and the failure that ends serving.
class Acceptor {
 public:
  Acceptor(int fd, std::string_view path, const ConnectionSink& sink)
      : fd_(fd), prefix_("accept unix " + std::string(path) + ": "), sink_(sink) {}

  // Takes connections until none waits, a batch is done, or accepting
  // stops. Runs on p's loop.
  void drain(Point& p) {
    for (int i = 0; i < kBatch; ++i) {
      if (closed_.load(std::memory_order_acquire)) return;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (backed_off_.load(std::memory_order_relaxed)) reset_delay();
        sink_(*p.loop, fd);
        continue;
      }
      int e = errno;
      // Nothing waits (or another worker took it): the next arrival wakes
      // one of the workers again.
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // The peer gave up between the handshake and accept: nothing to report.
      if (e == ECONNABORTED) continue;
      if (is_transient(e))
        back_off(p, e);
      else
        fail(prefix_ + "accept4: " + sys_error_text(e));
      return;
    }
    // More may wait, and the edge that woke this worker does not come
    // again: carry on next turn, after the connections just taken have run.
    if (!p.armed()) p.loop->arm(p, p.loop->now() + Clock::duration(1));
  }

  void end_pause() {
    std::lock_guard lk(mu_);
    paused_ = false;
    if (!stopped_) closed_.store(false, std::memory_order_release);
  }

  // The first failure that ends serving; accepting stops everywhere.
  void fail(std::string text) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    closed_.store(true, std::memory_order_release);
    failure_ = std::move(text);
    cv_.notify_all();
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
  // One pause for the whole process: the worker that meets the failure
  // logs it and retries when the delay is over; a worker that fails while
  // a pause runs leaves the retry to it.
  void back_off(Point& p, int e) {
    std::lock_guard lk(mu_);
    if (paused_ || stopped_) return;
    delay_ = next_accept_delay(delay_);
    paused_ = true;
    backed_off_.store(true, std::memory_order_relaxed);
    closed_.store(true, std::memory_order_release);
    log_line("http: Accept error: " + prefix_ + "accept4: " + sys_error_text(e) + "; retrying in " +
             format_delay(delay_));
    p.owns_pause = true;
    p.loop->arm(p, Clock::now() + delay_);
  }

  void reset_delay() {
    std::lock_guard lk(mu_);
    delay_ = milliseconds(0);
    backed_off_.store(false, std::memory_order_relaxed);
  }

  const int fd_;
  const std::string prefix_;
  const ConnectionSink& sink_;
  // Set while a pause runs and once serving ended: no worker accepts then.
  std::atomic<bool> closed_{false};
  // The delay is not zero (read without the lock after each success).
  std::atomic<bool> backed_off_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  milliseconds delay_{0};
  bool paused_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::size_t detached_ = 0;
};

void Point::on_events(std::uint32_t) { acc->drain(*this); }

void Point::on_timer(TimerNode* t) {
  Point& p = *static_cast<Point*>(t);
  if (p.owns_pause) {
    p.owns_pause = false;
    p.acc->end_pause();
  }
  p.acc->drain(p);
}

}  // namespace

std::string serve_loop(int listen_fd, std::string_view path, WorkerPool& workers,
                       const ConnectionSink& sink) {
  Acceptor acc(listen_fd, path, sink);
  const std::size_t n = workers.size();
  auto points = std::make_unique<Point[]>(n);
  std::size_t attached = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Point& p = points[i];
    p.acc = &acc;
    p.loop = &workers.at(i);
    p.fire = &Point::on_timer;
    // Edge-triggered and exclusive: an arrival wakes one idle worker, which
    // then takes everything that waits.
    int e = p.loop->add(listen_fd, &p, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE);
    if (e != 0) {
      acc.fail("accept unix " + std::string(path) + ": epoll_ctl: " + sys_error_text(e));
      break;
    }
    ++attached;
    // Whatever waited before the listener was registered is taken at once.
    Point* pp = &p;
    p.loop->post([pp] { pp->acc->drain(*pp); });
  }

  std::string why = acc.wait_for_failure();

  // Every loop lets the listener go; the count is only taken a turn later,
  // after any event of the listener already fetched with the last wait.
  for (std::size_t i = 0; i < attached; ++i) {
    Point* pp = &points[i];
    pp->loop->post([pp, listen_fd] {
      (void)pp->loop->remove(listen_fd);
      pp->loop->disarm(*pp);
      pp->loop->post([pp] { pp->acc->detached(); });
    });
  }
  acc.wait_detached(attached);
  return why;
}

}  // namespace ug::app
