#pragma once
// One event loop per worker thread: epoll for the descriptors, a ready queue
// of tasks to resume, a timer heap, and a queue other threads post work to.
//
// May touch: its own epoll and eventfd descriptors, the ready queue, the
// timer heap and the post queue. The post queue and stop() are the only
// parts another thread may use; everything else belongs to the thread that
// runs the loop.
//
// Order within a turn: the events first (they only mark what is ready and
// queue the tasks), then the due timers, then the ready tasks as one batch.
// A task about to send a request upstream or an answer to a client while
// others of the batch have still to run waits (later_first(), later()) and
// sends once they all have: the reads and the work of a turn come first,
// then its requests leave together, then its answers, before the loop
// waits again. A peer woken by the first send of a burst is still awake for
// the next ones, so fewer sends pay for waking it (on one core about a
// third of the kernel time of a small request went into such wake-ups).
//
// Descriptors are registered once (edge-triggered, read and write interest,
// peer hang-up) by whoever owns them (core/socket.hpp) and are never
// re-armed: an event only updates the owner's idea of what is ready.
//
// Time: the loop reads the clock once per turn, after waiting; now() is that
// value, and timers are compared against it. A deadline is never checked
// against a clock value older than the last wait. The clock is the steady
// clock, or a ManualClock given at construction (tests): then time moves
// only when the test advances it, and the timers that fall due fire in the
// loop's next turn.
//
// Spare memory: the loop owns its worker's spares (core/spares.hpp) and makes
// them this thread's while it runs; at the start of each turn, before the
// wait, it lets them give a burst's memory back (tidy()).
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/spares.hpp"
#include "core/task.hpp"

namespace ug {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// An entry of the timer heap. The owner keeps it in place while armed;
// disarming (or destroying the loop) takes it out.
struct TimerNode {
  static constexpr std::size_t kNotArmed = std::numeric_limits<std::size_t>::max();
  Clock::time_point when{};
  void (*fire)(TimerNode*) = nullptr;  // runs on the loop's thread when `when` passed
  std::size_t index = kNotArmed;        // place in the heap
  bool armed() const { return index != kNotArmed; }
};

class Loop;

// A clock that moves only when told to, for tests of time-outs. Its time
// points are steady-clock ones (it starts at the steady clock's now), so
// everything that takes a deadline takes them unchanged. Loops built on it
// follow it: advance() wakes each, and in its next turn the timers that
// fell due fire. The clock outlives the loops that follow it.
//
// Two ways to use it:
// - `jumping`: a loop run by the test's own thread, whose timers are all
//   that moves it. Whenever a turn finds nothing to do (no task ready, no
//   event), the time jumps to the earliest timer, which then fires.
// - `by_hand`: loops on other threads. The test calls settle() to let
//   them finish what its actions so far started, then advance().
class ManualClock {
 public:
  enum class Mode { by_hand, jumping };
  explicit ManualClock(Mode mode = Mode::by_hand);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point now() const {
    return Clock::time_point(Clock::duration(t_.load(std::memory_order_acquire)));
  }
  // Moves the time forward by d and wakes the loops that follow the clock.
  // Callable from any thread.
  void advance(Clock::duration d);
  // Waits (at most `bound` of real time) until every loop that follows the
  // clock has run what was posted or had become ready before the call, and
  // waits for events with nothing left to do. False when the bound passed.
  // Not from a loop's own thread.
  bool settle(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

 private:
  friend class Loop;
  struct Follower {
    Loop* loop;
    std::uint64_t asked = 0;  // settle() calls posted to it
    std::uint64_t ran = 0;    // of those, run on its thread
    std::uint64_t idle = 0;   // the last `ran` after which it went idle
  };
  void follow(Loop* l);
  void leave(Loop* l);
  // A following loop is about to wait with nothing to do; in `jumping`
  // mode, true when it moved the time to `next` (a timer) instead.
  bool idle(Loop* l, Clock::time_point next);

  const Mode mode_;
  std::atomic<Clock::rep> t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Follower> loops_;
};

// What a registered descriptor's owner implements.
class Watcher {
 public:
  virtual void on_events(std::uint32_t events) = 0;

 protected:
  ~Watcher() = default;
};

class Loop {
 public:
  // Opens the epoll set and the wake-up descriptor; throws std::runtime_error
  // with "epoll_create1: <cause>" or "eventfd: <cause>" when it cannot.
  Loop() : Loop(nullptr) {}
  // The same on a manual clock (tests); null: the steady clock.
  explicit Loop(ManualClock* clock);
  // Lets the tasks that are ready run (a task woken by a close ends), then
  // destroys the tasks still suspended (what they held goes back to the
  // spares), stops being this thread's loop, closes the descriptors, and
  // last frees the spares.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop that last ran on this thread (null before any did).
  static Loop* current();
  // The worker's spare memory (Spares::here() while this is the thread's loop).
  Spares& spares() { return spares_; }
  // The time of this turn: the clock as read after the last wait.
  Clock::time_point now() const { return now_; }
  // Reads the loop's clock afresh (for a deadline that must not be found
  // passed a moment too late).
  Clock::time_point clock_now() const { return manual_ == nullptr ? Clock::now() : manual_->now(); }

  // --- descriptors (loop thread) --------------------------------------
  // Registers fd once for read, write and hang-up, edge-triggered; returns 0
  // or the error number.
  int add(int fd, Watcher* w);
  // Registers fd for exactly `events` (a shared listener: EPOLLIN |
  // EPOLLET | EPOLLEXCLUSIVE); returns 0 or the error number. Callable from
  // any thread (it is one epoll_ctl); w's events arrive on the loop's thread.
  int add(int fd, Watcher* w, std::uint32_t events);
  // Changes the events a registered fd reports to exactly `events`, one
  // epoll_ctl; returns 0 or the error number.
  int modify(int fd, Watcher* w, std::uint32_t events);
  // Takes fd out of the set (before it moves to another loop); returns 0 or
  // the error number. A close takes a descriptor out by itself. Like the
  // three-argument add, one epoll_ctl, callable from any thread.
  int remove(int fd);

  // --- tasks (loop thread) --------------------------------------------
  // Resumes h in this turn or the next, after the ones queued before it.
  void schedule(std::coroutine_handle<> h) { ready_.push_back(h); }
  // Starts t on this loop (queued like schedule); it frees itself when done.
  // A task still suspended when the loop is destroyed is destroyed with it.
  void spawn(Task<void> t) { schedule(detach(std::move(t), roots_)); }
  // The same for a coroutine that is its own root.
  void spawn(RootTask t) {
    t.h.promise().link.insert_after(roots_);
    schedule(t.h);
  }
  void spawn(LongRootTask t) {
    t.h.promise().link.insert_after(long_roots_);
    schedule(t.h);
  }

  // Gives the other tasks of the loop their turn: a task whose every
  // operation finishes at once calls this now and then.
  auto yield() {
    struct Yield {
      Loop* l;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { l->schedule(h); }
      void await_resume() noexcept {}
    };
    streak_ = 0;
    return Yield{this};
  }
  // True while a batch of ready tasks runs and others of it have still to
  // run: a task about to send may then wait for later() and send after the
  // batch, so that all the sends of a turn leave together, after its reads.
  // A batch of more than kBatchedSends tasks sends as it goes: its peers are
  // kept awake by the batch itself, and holding back that many answers
  // keeps as many upstream connections idle in the pool until the clients'
  // next requests, beyond its idle limit (at 1,024 clients, -upstream-idle
  // 128, one request in five dialled a new connection).
  static constexpr std::size_t kBatchedSends = 64;
  bool sends_wait() const {
    return !late_run_ && run_at_ + 1 < running_.size() && running_.size() <= kBatchedSends;
  }
  // Resumes the caller once every task of the batch at hand has run (before
  // the loop next waits for events), after those that waited for
  // later_first(): requests to the upstream leave before the answers.
  auto later() { return Later{&late_}; }
  auto later_first() { return Later{&early_}; }
  // Counts an operation that finished without waiting; true when it is
  // time for the caller to yield() (every kStreak of them in a row).
  bool busy_streak() { return ++streak_ >= kStreak; }
  void waited() { streak_ = 0; }

  // Client connections handed to this loop and not yet ended, kept by the
  // front server; any thread may read it to spread new connections.
  std::atomic<std::uint32_t>& clients() { return clients_; }

  // --- timers (loop thread) -------------------------------------------
  void arm(TimerNode& t, Clock::time_point when);
  void disarm(TimerNode& t);
  std::size_t timers() const { return heap_.size(); }

  // --- other threads ----------------------------------------------------
  // Runs fn on the loop's thread in a later turn. Callable from any thread.
  void post(std::function<void()> fn);
  // Makes run() return after the current turn. Callable from any thread.
  void stop();
  // Makes a waiting turn return at once. Callable from any thread.
  void wake();

  // Runs turns until stop(). Tasks still suspended then stay suspended.
  void run();
  // Runs turns until done() is true after a turn (tests and start-up).
  void run_until(const std::function<bool()>& done);
  // The same for at most `bound` of real time (also on a manual clock, so a
  // test that waits for its loop stays bounded); returns done().
  bool run_until(const std::function<bool()>& done, Clock::duration bound);
  void run_for(Clock::duration d) { (void)run_until([] { return false; }, d); }
  // One turn: a wait of at most `max_wait` for events (none when tasks are
  // ready), the events, the timers that are due, then the ready tasks.
  void turn(std::chrono::milliseconds max_wait);

 private:
  static constexpr unsigned kStreak = 32;
  static constexpr int kEvents = 128;

  struct Later {
    std::vector<std::coroutine_handle<>>* queue;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { queue->push_back(h); }
    void await_resume() noexcept {}
  };
  void run_ready();
  void run_queue(std::vector<std::coroutine_handle<>>& q);
  void run_posted();
  void fire_timers();
  int wait_ms(std::chrono::milliseconds max_wait) const;
  int wait_manual(epoll_event* evs, int wait);
  void heap_up(std::size_t i);
  void heap_down(std::size_t i);
  void heap_swap(std::size_t a, std::size_t b);

  Spares spares_;                // first in, last out: freed after all else
  task_detail::RootLink roots_;  // tasks started here and not yet ended
  task_detail::RootLink long_roots_;  // the same, LongRootTasks
  int ep_ = -1;
  int wake_ = -1;
  ManualClock* manual_ = nullptr;  // null: the steady clock
  Clock::time_point now_;
  std::vector<std::coroutine_handle<>> ready_, running_;
  // Tasks whose sends wait for the end of the batch: requests, then answers.
  std::vector<std::coroutine_handle<>> early_, late_;
  std::size_t run_at_ = 0;  // the task of running_ that runs
  bool late_run_ = false;   // the tasks of early_ and late_ run
  std::vector<TimerNode*> heap_;
  unsigned streak_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_, posted_run_;
  std::atomic<bool> wake_sent_{false};
  alignas(64) std::atomic<std::uint32_t> clients_{0};
};

// Suspends the caller until `when` on the loop it runs on; for at least `d`.
Task<void> sleep_until(Clock::time_point when);
Task<void> sleep_for(Clock::duration d);

namespace loop_detail {
template <class F>
Task<void> own_and_call(F f) {
  co_await f();
}
}  // namespace loop_detail

// Starts the task a callable makes (a lambda coroutine) on `l`, keeping the
// callable, and with it what it captured, alive until the task ends.
template <class F>
void spawn_call(Loop& l, F f) {
  l.spawn(loop_detail::own_and_call(std::move(f)));
}
inline void spawn_call(Loop& l, Task<void> t) { l.spawn(std::move(t)); }

// Runs t on a fresh or given loop on this thread until it completes, and
// returns its value (tests and tools).
template <class T>
T block_on(Loop& l, Task<T> t) {
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  auto wrap = [](Task<T> t, std::optional<T>& out, std::exception_ptr& err, bool& done) -> Task<void> {
    try {
      out.emplace(co_await std::move(t));
    } catch (...) {
      err = std::current_exception();
    }
    done = true;
  };
  l.spawn(wrap(std::move(t), out, err, done));
  l.run_until([&] { return done; });
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void block_on(Loop& l, Task<void> t) {
  std::exception_ptr err;
  bool done = false;
  auto wrap = [](Task<void> t, std::exception_ptr& err, bool& done) -> Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      err = std::current_exception();
    }
    done = true;
  };
  l.spawn(wrap(std::move(t), err, done));
  l.run_until([&] { return done; });
  if (err) std::rethrow_exception(err);
}

}  // namespace ug
