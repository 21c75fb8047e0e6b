#pragma once
// A stream socket on a worker's event loop, with an absolute read deadline
// and write deadline: the one stream type of both the client and the
// upstream side.
//
// May touch: its own descriptor, its registration in its loop's epoll set and
// its two timer nodes in the loop's timer heap. Everything happens on the
// loop's thread.
//
// The descriptor is registered when the stream opens it (edge-triggered, read
// interest and peer hang-up, and write interest unless open() is told to
// leave it out) and stays registered until it is closed or released. Write
// interest left out is added once, by the first write that has to wait or by
// report_room(); no operation re-arms anything else. The stream keeps what
// the last event and the last call said: a read that returned fewer bytes
// than asked, or EAGAIN, means the socket is drained, and the next read waits
// for the next event without a system call. A wait for readability
// (wait_readable) costs no system call either: it is how the watch read after
// a body and the idle waits are done.
//
// Deadlines: a pending operation fails with `timed_out` when its deadline
// passes; moving a deadline into the past fails the pending operation of that
// direction at once (this is how a watch read is stopped). Each direction has
// its own deadline and timer node, so ending a read never disturbs a write. A
// deadline of kNoDeadline means none. Deadlines are compared with the loop's
// time of the current turn, on the loop's clock (a manual one in tests).
//
// Stall limits: a side may also carry a longest pause. While one is set, an
// operation of that side fails with `timed_out` once no byte has moved for
// that long, counted from the start of the operation or its last byte moved,
// whichever is later (or from note_moved()), and never later than the
// deadline. Moving a byte only stores the time: the timer armed for the
// pause finds on expiry that bytes moved since and is armed again for the
// new moment, so a transfer costs no timer operation per piece.
//
// Error texts are composed by the caller, which knows the operation and the
// addresses; `sys_error_text()` (core/syserr.hpp) gives the cause.
#include <sys/uio.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/loop.hpp"
#include "core/task.hpp"

namespace ug {

class SplicePipe;

struct IoOutcome {
  std::size_t n = 0;
  int err = 0;             // the error number of a failed call; 0 otherwise
  bool eof = false;        // the peer ended its side of the stream
  bool timed_out = false;  // the deadline passed
  bool closed = false;     // the stream was closed (or released) under the operation
  explicit operator bool() const { return err != 0 || eof || timed_out || closed; }  // true on failure
};

class Stream final : public Watcher {
 public:
  Stream() = default;
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Takes a connected (or connecting) non-blocking descriptor and registers
  // it on `loop`. Returns 0, or the error number with the descriptor left to
  // the caller. Without `write_events` the descriptor reports no write
  // readiness until a write first has to wait for room: a Unix socket
  // reports room each time its peer reads, and that would wake the loop
  // for nothing after every answer that fitted at once.
  int open(Loop& loop, int fd, bool write_events = true);
  // Registers for write readiness from now on, when open() left it out (one
  // epoll_ctl, only the first time). A Unix socket then reports room each
  // time its peer reads, so the loop hears the moment a client has taken an
  // answer: a worker asleep wakes while the client is still writing its next
  // request, not only once that request has come.
  void report_room();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Loop& loop() const { return *loop_; }

  void set_read_deadline(Clock::time_point tp) { set_deadline(r_, tp); }
  void set_write_deadline(Clock::time_point tp) { set_deadline(w_, tp); }
  // The longest pause of each side (zero: none), counted from now; it
  // applies to an operation already waiting too.
  void set_read_stall(Clock::duration d) { set_stall(r_, d); }
  void set_write_stall(Clock::duration d) { set_stall(w_, d); }
  // The last time-out of that side came from its stall limit, not from its
  // deadline.
  bool read_stalled() const { return stalled(r_); }
  bool write_stalled() const { return stalled(w_); }

  // One read of at most buf.size() bytes, waiting for bytes under the read
  // deadline. eof when the peer has ended its side.
  Task<IoOutcome> read_some(std::span<char> buf);
  // read_some without a task: true with the outcome in `o` when it needs
  // no wait (bytes, the peer's end, a failure, the deadline passed, a
  // closed stream). False when it would wait: await readable() (under the
  // deadline) and call again. `yield` as for write_now.
  bool read_now(std::span<char> buf, IoOutcome& o, bool& yield);
  // The same with one vectored read into buf and then `more`: o.n counts
  // the bytes of both, buf filled first. The socket counts as drained only
  // when the two together were not filled.
  bool read_now(std::span<char> buf, std::span<char> more, IoOutcome& o, bool& yield);
  // Writes every byte of the buffers, waiting for room under the write
  // deadline; n tells how many left before a failure.
  Task<IoOutcome> write_all(std::span<const iovec> bufs);
  Task<IoOutcome> write_all(std::span<const char> buf);
  // write_all without a task, for when the socket takes every byte at once:
  // true with the outcome in `o` (all written, or failed). False when the
  // write would have to wait: `o.n` bytes are out, and write_all goes on
  // with the rest. `yield` tells the caller to give the other tasks their
  // turn, as write_all does after a streak of writes that never waited.
  bool write_now(std::span<const char> buf, IoOutcome& o, bool& yield);
  // Moves at most max bytes from the socket into the pipe, waiting for them
  // under the read deadline like read_some.
  Task<IoOutcome> splice_to(SplicePipe& p, std::size_t max);
  // Moves the n bytes the pipe holds onto the socket, waiting for room under
  // the write deadline like write_all.
  Task<IoOutcome> splice_from(SplicePipe& p, std::size_t n);

  // Completes when there is something to read (bytes, or the peer's end or
  // an error), without reading it, under the read deadline (or none). No
  // system call: the wait ends with the socket's next event. A wait ended
  // by stop_read_wait() comes back `closed`.
  Task<IoOutcome> wait_readable(bool under_deadline = true);
  // The same as an awaitable of its own, without a task frame (for the
  // waits that last: a connection idling between requests).
  struct Readable;
  Readable readable(bool under_deadline = true);
  // Ends a pending wait_readable (or read) at once, as `closed` for the
  // reader; the stream stays usable, and a new read may start right away.
  void stop_read_wait() { wake(r_, Wake::closed); }
  // Completes when there may be room to write, under the write deadline.
  Task<IoOutcome> wait_writable();

  // Calls fn(arg) for every read event (bytes, the peer's end, an error)
  // that comes while no read or readiness wait is pending: a watch without a
  // task. It runs on the loop's thread while the turn hands out its events,
  // so fn only looks at the socket and records what it found; it must not
  // close or destroy the stream, nor anything else that may have an event
  // in the same turn. Closing or releasing the stream clears it.
  void set_read_hook(void (*fn)(void*), void* arg) {
    hook_ = fn;
    hook_arg_ = arg;
  }
  void clear_read_hook() { hook_ = nullptr; }

  // What the events and calls so far say: there may be bytes to read; the
  // peer has ended its side (or the socket failed).
  bool maybe_readable() const { return r_.ready; }
  bool peer_hung_up() const { return hup_; }
  // The socket said it has nothing more to read (a read found it drained).
  void note_drained() {
    if (!hup_) r_.ready = false;
  }
  // A connect is on its way: writing waits for the event that ends it.
  void note_connecting() { w_.ready = false; }

  // Closes the descriptor; a pending operation ends with `closed`.
  void close();
  // Gives up the descriptor without closing it (it leaves the loop's set);
  // a pending operation ends with `closed`. -1 when there was none.
  int release();

  void on_events(std::uint32_t events) override;

 private:
  enum class Wake { ready, timed_out, closed };
  struct WaitFor;
  struct Side : TimerNode {
    Stream* self = nullptr;
    WaitFor* waiter = nullptr;  // the suspended operation's awaiter
    Clock::time_point deadline = kNoDeadline;
    bool ready = true;          // an operation may go ahead without waiting
    bool use_deadline = true;   // the waiter is bound by the deadline
    Clock::duration stall{0};   // longest pause; zero: none
    Clock::time_point moved{};  // the pause counts from here
  };
  // The outcome is kept in the awaiter itself: once woken, the operation no
  // longer depends on the side (another may already be waiting there).
  struct WaitFor {
    Stream* s;
    Side* side;
    bool use_deadline = true;
    std::coroutine_handle<> h;
    Wake result = Wake::ready;
    bool registered = false;  // listed at the side: a wake has not come yet
    bool await_ready() const noexcept { return side->ready || s->fd_ < 0; }
    void await_suspend(std::coroutine_handle<> hh) noexcept {
      h = hh;
      registered = true;
      s->begin_wait(*side, this);
    }
    Wake await_resume() const noexcept { return result; }
    // A task destroyed while it waits (its loop going away) leaves the side.
    // While listed, the stream is alive: closing it would have woken this.
    ~WaitFor() {
      if (registered && side->waiter == this) {
        side->waiter = nullptr;
        s->loop_->disarm(*side);
      }
    }
  };

  WaitFor wait(Side& s, bool use_deadline = true) { return WaitFor{this, &s, use_deadline, {}, Wake::ready, false}; }
  void begin_wait(Side& s, WaitFor* w);
  void wake(Side& s, Wake why = Wake::ready);
  void set_deadline(Side& s, Clock::time_point tp);
  void set_stall(Side& s, Clock::duration d);
  // An operation starts, or bytes moved: the pause counts from now.
  void moving(Side& s) {
    if (s.stall.count() > 0) s.moved = loop_->now();
  }
  // The deadline or the end of the allowed pause, whichever comes first.
  static Clock::time_point limit(const Side& s) {
    if (s.stall.count() <= 0 || s.moved + s.stall >= s.deadline) return s.deadline;
    return s.moved + s.stall;
  }
  bool stalled(const Side& s) const {
    return s.stall.count() > 0 && s.moved + s.stall < s.deadline && s.moved + s.stall <= loop_->now();
  }
  void arm_for(Side& s);
  static void on_timer(TimerNode* t);
  bool due(const Side& s) const {
    const Clock::time_point l = limit(s);
    return l != kNoDeadline && l <= loop_->now();
  }

  Loop* loop_ = nullptr;
  int fd_ = -1;
  bool hup_ = false;
  bool write_events_ = true;  // registered for write readiness
  void (*hook_)(void*) = nullptr;
  void* hook_arg_ = nullptr;
  Side r_, w_;

 public:
  struct Readable {
    Stream* s;
    WaitFor w;
    bool under_deadline;
    IoOutcome early{};  // the outcome when there is no wait at all
    bool settled = false;
    bool await_ready() {
      if (s->fd_ < 0) {
        early.closed = true;
        settled = true;
      } else if (under_deadline && s->due(s->r_)) {
        early.timed_out = true;
        settled = true;
      }
      return settled || w.await_ready();
    }
    void await_suspend(std::coroutine_handle<> h) { w.await_suspend(h); }
    IoOutcome await_resume() const {
      if (settled) return early;
      IoOutcome o;
      if (w.result == Wake::timed_out) o.timed_out = true;
      if (w.result == Wake::closed) o.closed = true;
      return o;
    }
  };
};

inline Stream::Readable Stream::readable(bool under_deadline) {
  return Readable{this, wait(r_, under_deadline), under_deadline};
}

}  // namespace ug
