#pragma once
// A stream socket with an absolute read deadline and write deadline, the way
// both the front server and the upstream client need them.
//
// A pending operation fails with `timed_out` when its deadline passes, and
// moving a deadline into the past fails the pending operation at once (this
// is how a watch read is stopped). Each direction has its own timer and its
// own per-operation cancellation slot, so ending a read never disturbs a
// write in flight. A deadline of time_point::max() means none.
//
// Error texts are composed by the caller, which knows the operation and the
// addresses; `sys_error_text()` (core/syserr.hpp) gives the cause.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/fast_io.hpp"
#include "core/io.hpp"
#include "core/loop.hpp"
#include "core/splice.hpp"

namespace ug {

struct IoOutcome {
  std::size_t n = 0;
  std::error_code ec;      // asio::error::eof at end of stream
  bool timed_out = false;  // the deadline passed (ec is then operation_aborted or empty)
  explicit operator bool() const { return ec || timed_out; }  // true on failure
};

template <class Socket>
class DeadlineStream {
  // One direction's deadline machinery. Shared with timer handlers so a late
  // handler never touches a destroyed stream.
  struct Side {
    Clock::time_point deadline = kNoDeadline;
    asio::cancellation_signal sig;
    std::uint64_t gen = 0;  // bumps per operation; stale timer firings compare it
    bool pending = false;
    bool fired = false;     // the deadline cut the current operation
  };

 public:
  explicit DeadlineStream(Socket s)
      : sock_(std::move(s)),
        r_(std::make_shared<Side>()),
        w_(std::make_shared<Side>()) {}

  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  Socket& socket() { return sock_; }
  const Socket& socket() const { return sock_; }

  Clock::time_point read_deadline() const { return r_->deadline; }
  Clock::time_point write_deadline() const { return w_->deadline; }
  void set_read_deadline(Clock::time_point tp) { set_deadline(*r_, r_, rtimer_, tp); }
  void set_write_deadline(Clock::time_point tp) { set_deadline(*w_, w_, wtimer_, tp); }

  // One read of at most buf.size() bytes. Tried at once when the last read
  // filled its buffer (more is probably waiting) or after note_readable();
  // otherwise, and when that finds nothing, through the reactor.
  awaitable<IoOutcome> read_some(std::span<char> buf) {
    Side& s = *r_;
    if (s.deadline <= Clock::now()) co_return IoOutcome{0, {}, true};
    if (likely_readable_ && !s.pending && !buf.empty() && fast_io::may_try()) {
      std::error_code fec;
      long got = fast_io::try_recv(sock_.native_handle(), buf, fec);
      if (got > 0) {
        likely_readable_ = static_cast<std::size_t>(got) == buf.size();
        co_return IoOutcome{static_cast<std::size_t>(got), {}, false};
      }
      if (got == 0) co_return IoOutcome{0, asio::error::eof, false};
      if (fec != asio::error::would_block) co_return IoOutcome{0, fec, false};
    }
    fast_io::waited();
    begin(s, r_, rtimer_);
    auto [ec, n] = co_await sock_.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(s.sig.slot(), use_tuple));
    likely_readable_ = !ec && n == buf.size();
    co_return finish(s, rtimer_, ec, n);
  }

  // The socket has just been reported readable: the next read tries at once.
  void note_readable() { likely_readable_ = true; }

  // Writes every byte of the buffer sequence: one sendmsg at once, and only
  // what did not fit then goes through the reactor with the deadline timer.
  template <class ConstBuffers>
  awaitable<IoOutcome> write_all(const ConstBuffers& bufs) {
    Side& s = *w_;
    if (s.deadline <= Clock::now()) co_return IoOutcome{0, {}, true};
    if (!s.pending && fast_io::may_try()) {
      fast_io::Gathered g = fast_io::gather(bufs, 0);
      if (g.fits) {
        if (g.bytes == 0) co_return IoOutcome{};
        std::error_code fec;
        long sent = fast_io::try_send(sock_.native_handle(), g, fec);
        if (sent >= 0 && static_cast<std::size_t>(sent) == g.bytes) co_return IoOutcome{g.bytes, {}, false};
        if (sent < 0 && fec != asio::error::would_block) co_return IoOutcome{0, fec, false};
        std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        fast_io::Rest rest = fast_io::rest_of(g, done);
        fast_io::waited();
        begin(s, w_, wtimer_);
        auto [rec, rn] = co_await asio::async_write(
            sock_, rest,
            asio::bind_cancellation_slot(s.sig.slot(), use_tuple));
        IoOutcome out = finish(s, wtimer_, rec, rn);
        out.n += done;
        co_return out;
      }
    }
    fast_io::waited();
    begin(s, w_, wtimer_);
    auto [ec, n] = co_await asio::async_write(
        sock_, bufs,
        asio::bind_cancellation_slot(s.sig.slot(), use_tuple));
    co_return finish(s, wtimer_, ec, n);
  }

  // Moves at most max bytes from the socket into the pipe, waiting for them
  // under the read deadline like read_some (ec is eof at end of stream).
  awaitable<IoOutcome> splice_to(SplicePipe& p, std::size_t max) {
    Side& s = *r_;
    std::error_code nbec;
    if (!sock_.native_non_blocking()) sock_.native_non_blocking(true, nbec);
    if (nbec) co_return IoOutcome{0, nbec, false};
    while (true) {
      if (s.deadline <= Clock::now()) co_return IoOutcome{0, {}, true};
      std::error_code ec;
      long k = splice_in(sock_.native_handle(), p, max, ec);
      if (k > 0) co_return IoOutcome{static_cast<std::size_t>(k), {}, false};
      if (k == 0) co_return IoOutcome{0, asio::error::eof, false};
      if (ec != asio::error::would_block) co_return IoOutcome{0, ec, false};
      fast_io::waited();
      begin(s, r_, rtimer_);
      auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_read,
                                             asio::bind_cancellation_slot(s.sig.slot(), use_tuple));
      IoOutcome f = finish(s, rtimer_, wec, 0);
      if (f) co_return f;
    }
  }

  // Moves the n bytes the pipe holds onto the socket, waiting for room under
  // the write deadline like write_all.
  awaitable<IoOutcome> splice_from(SplicePipe& p, std::size_t n) {
    Side& s = *w_;
    std::error_code nbec;
    if (!sock_.native_non_blocking()) sock_.native_non_blocking(true, nbec);
    if (nbec) co_return IoOutcome{0, nbec, false};
    std::size_t done = 0;
    while (done < n) {
      if (s.deadline <= Clock::now()) co_return IoOutcome{done, {}, true};
      std::error_code ec;
      long k = splice_out(p, sock_.native_handle(), n - done, ec);
      if (k > 0) {
        done += static_cast<std::size_t>(k);
        continue;
      }
      if (k == 0) co_return IoOutcome{done, asio::error::broken_pipe, false};
      if (ec != asio::error::would_block) co_return IoOutcome{done, ec, false};
      fast_io::waited();
      begin(s, w_, wtimer_);
      auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_write,
                                             asio::bind_cancellation_slot(s.sig.slot(), use_tuple));
      IoOutcome f = finish(s, wtimer_, wec, 0);
      if (f) {
        f.n = done;
        co_return f;
      }
    }
    co_return IoOutcome{done, {}, false};
  }

  awaitable<IoOutcome> write_all(std::span<const char> buf) {
    co_return co_await write_all(asio::const_buffer(buf.data(), buf.size()));
  }

  void close() {
    std::error_code ignored;
    cancel(rtimer_);
    cancel(wtimer_);
    sock_.close(ignored);
  }

 private:
  // A deadline timer is made the first time an operation has to wait under
  // a deadline: most finish at once or have none.
  using Timer = std::optional<asio::steady_timer>;
  static void cancel(Timer& t) {
    if (t) t->cancel();
  }

  void arm(Side& s, const std::shared_ptr<Side>& sp, Timer& t) {
    cancel(t);
    if (s.deadline == kNoDeadline) return;
    if (!t) t.emplace(sock_.get_executor());
    t->expires_at(s.deadline);
    t->async_wait([sp, gen = s.gen](std::error_code ec) {
      if (ec || !sp->pending || sp->gen != gen) return;
      sp->fired = true;
      sp->sig.emit(asio::cancellation_type::terminal);
    });
  }

  void begin(Side& s, const std::shared_ptr<Side>& sp, Timer& t) {
    ++s.gen;
    s.pending = true;
    s.fired = false;
    arm(s, sp, t);
  }

  static IoOutcome finish(Side& s, Timer& t, std::error_code ec, std::size_t n) {
    s.pending = false;
    cancel(t);
    IoOutcome out{n, ec, false};
    // A deadline that fired after the operation had already completed does
    // not take its bytes away.
    if (s.fired && ec == asio::error::operation_aborted) {
      out.timed_out = true;
      out.ec = {};
    }
    return out;
  }

  void set_deadline(Side& s, const std::shared_ptr<Side>& sp, Timer& t, Clock::time_point tp) {
    s.deadline = tp;
    if (!s.pending) return;
    if (tp <= Clock::now()) {
      s.fired = true;
      s.sig.emit(asio::cancellation_type::terminal);
      return;
    }
    ++s.gen;  // the old timer firing is stale now
    arm(s, sp, t);
  }

  Socket sock_;
  Timer rtimer_, wtimer_;
  std::shared_ptr<Side> r_, w_;
  bool likely_readable_ = true;
};

}  // namespace ug
