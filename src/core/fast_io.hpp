#pragma once
// Socket reads and writes tried at once, before an asynchronous operation.
//
// A write to a socket with room in its send buffer, and a read from a socket
// that still holds data, finish without waiting. Going through the reactor
// for them costs a posted completion (and with it a non-blocking epoll_wait
// between handlers), the arming of a deadline timer, and a suspension of the
// coroutine. These helpers make one non-blocking system call instead; only
// when it would block does the caller fall back to the asynchronous
// operation, with its timer and cancellation.
//
// Fairness: a task whose every operation finishes at once would never give
// the worker back to its other connections (a large body between two fast
// peers). After kStreak operations in a row that finished at once on this
// thread, the next one takes the asynchronous route, whose completion is
// queued behind the handlers already waiting.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/error.hpp>

namespace ug::fast_io {

inline constexpr unsigned kStreak = 32;
inline constexpr std::size_t kMaxBuffers = 8;

namespace detail {
inline thread_local unsigned streak = 0;
}

// True when this operation may be tried at once; counts it.
inline bool may_try() {
  if (++detail::streak > kStreak) {
    detail::streak = 0;
    return false;
  }
  return true;
}

// The caller waited (or is about to wait) in the reactor: the worker's other
// handlers get their turn there.
inline void waited() { detail::streak = 0; }

inline bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One recv without waiting. Returns the byte count (0 at end of stream) or
// -1 with `ec` set; ec is asio::error::would_block when nothing was there.
inline long try_recv(int fd, std::span<char> buf, std::error_code& ec) {
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    ec = would_block(errno) ? std::error_code(asio::error::would_block)
                            : std::error_code(errno, asio::error::get_system_category());
    return -1;
  }
}

// The buffers of a sequence, from byte `skip` on, gathered for sendmsg.
struct Gathered {
  std::array<iovec, kMaxBuffers> iov{};
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool fits = true;  // false: more buffers than kMaxBuffers
};

template <class ConstBuffers>
Gathered gather(const ConstBuffers& bufs, std::size_t skip) {
  Gathered g;
  for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
    asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b += skip;
    skip = 0;
    if (g.count == kMaxBuffers) {
      g.fits = false;
      return g;
    }
    g.iov[g.count++] = iovec{const_cast<void*>(b.data()), b.size()};
    g.bytes += b.size();
  }
  return g;
}

// One sendmsg without waiting. Returns the bytes written (possibly fewer than
// offered) or -1 with `ec` set (would_block when there was no room at all).
inline long try_send(int fd, const Gathered& g, std::error_code& ec) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(g.iov.data());
  m.msg_iovlen = g.count;
  while (true) {
    ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    ec = would_block(errno) ? std::error_code(asio::error::would_block)
                            : std::error_code(errno, asio::error::get_system_category());
    return -1;
  }
}

// The rest of a buffer sequence after `skip` bytes, as a sequence asio takes.
struct Rest {
  std::array<asio::const_buffer, kMaxBuffers> b{};
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return b.data(); }
  const asio::const_buffer* end() const { return b.data() + count; }
};

inline Rest rest_of(const Gathered& g, std::size_t skip) {
  Rest r;
  for (std::size_t i = 0; i < g.count; ++i) {
    std::size_t len = g.iov[i].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    r.b[r.count++] = asio::const_buffer(static_cast<const char*>(g.iov[i].iov_base) + skip, len - skip);
    skip = 0;
  }
  return r;
}

}  // namespace ug::fast_io
