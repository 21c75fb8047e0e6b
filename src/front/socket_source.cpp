/*
 * Turns the outcomes of client socket reads into ReadResults, whether the read waits, takes what
 * is there at once, or fills a pipe. End of stream and failure both reach events_.read_failed with
 * a RequestEnd, but only a failure sets failed_ and returns an error.
 */
#include "front/socket_source.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "core/direct_syscall.hpp"
#include "core/syserr.hpp"

namespace ug::front {
namespace {

// How a request ends by a failed read of its client.
RequestEnd failure_end(const Stream& s, const IoOutcome& o) {
  if (!o.timed_out) return RequestEnd::client_gone;
  // Both are time-outs; the stream tells whether the pause between bytes or the whole read ran too
  // long.
  return s.read_stalled() ? RequestEnd::stall_timeout : RequestEnd::read_timeout;
}

}  // namespace

Error SocketSource::fail(const IoOutcome& o) {
  failed_ = true;
  // A closed outcome is worded as EBADF, whatever o.err holds.
  Error err = o.timed_out ? Error::timeout(events_.error_text("read", "i/o timeout"))
                          : Error::other(events_.error_text("read", sys_error_text(o.closed ? EBADF : o.err)));
  events_.read_failed(failure_end(s_, o));
  return err;
}

awaitable<ReadResult> SocketSource::read(std::span<char> buf) {
  // Zero bytes with neither end nor error, so an empty buffer reports nothing to events_.
  if (buf.empty()) co_return ReadResult{};
  IoOutcome o = co_await s_.read_some(buf);
  if (!o) co_return ReadResult{o.n, false, {}};
  if (o.eof) {
    events_.read_failed(RequestEnd::client_gone);
    co_return ReadResult{o.n, true, {}};
  }
  Error err = fail(o);
  co_return ReadResult{o.n, false, std::move(err)};
}

// Needs a non-empty buf: recv into zero bytes returns 0, which is taken below as the end.
ReadResult SocketSource::read_now(std::span<char> buf) {
  // Stays EBADF when the stream is not open and the loop never runs.
  int e = EBADF;
  while (s_.is_open()) {
    ssize_t n = sys::recv(s_.fd(), buf.data(), buf.size(), 0);
    if (n > 0) {
      // A short read drained the socket: the next read waits for an event.
      if (static_cast<std::size_t>(n) < buf.size()) s_.note_drained();
      // A completely filled buffer leaves the socket unmarked, since more bytes may be waiting.
      return ReadResult{static_cast<std::size_t>(n), false, {}};
    }
    if (n == 0) {
      events_.read_failed(RequestEnd::client_gone);
      return ReadResult{0, true, {}};
    }
    e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      s_.note_drained();
      return ReadResult{};
    }
    break;
  }
  failed_ = true;
  Error err = Error::other(events_.error_text("read", sys_error_text(e)));
  events_.read_failed(RequestEnd::client_gone);
  return ReadResult{0, false, std::move(err)};
}

awaitable<ReadResult> SocketSource::splice_into(SplicePipe& p, std::size_t max) {
  IoOutcome o = co_await s_.splice_to(p, max);
  if (!o) co_return ReadResult{o.n, false, {}};
  if (o.eof) {
    events_.read_failed(RequestEnd::client_gone);
    co_return ReadResult{0, true, {}};
  }
  Error err = fail(o);
  co_return ReadResult{0, false, std::move(err)};
}

}  // namespace ug::front
