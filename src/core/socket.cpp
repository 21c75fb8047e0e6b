#include "core/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>

#include "core/direct_syscall.hpp"
#include "core/splice.hpp"

namespace ug {

namespace {
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
// What a stream registers for besides write readiness.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
}  // namespace

int Stream::open(Loop& loop, int fd, bool write_events) {
  close();
  loop_ = &loop;
  r_ = Side{};
  w_ = Side{};
  r_.self = w_.self = this;
  r_.fire = w_.fire = &Stream::on_timer;
  hup_ = false;
  hook_ = nullptr;
  write_events_ = write_events;
  if (int e = write_events ? loop.add(fd, this) : loop.add(fd, this, kReadEvents); e != 0) return e;
  fd_ = fd;
  return 0;
}

void Stream::on_events(std::uint32_t ev) {
  if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hup_ = true;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    r_.ready = true;
    if (r_.waiter)
      wake(r_);
    else if (hook_)
      hook_(hook_arg_);
  }
  if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    w_.ready = true;
    wake(w_);
  }
}

// Timers are lazy: a wait that ends leaves its side's timer armed, and a
// deadline moved later leaves it where it is, so the usual wait (bytes
// come long before the deadline) costs no timer-heap operation beyond the
// first. A timer that fires checks what it stands for now: the pending
// wait's deadline has passed (time-out), lies later (armed again for it),
// or there is no wait under a deadline (nothing to do). A time-out comes
// at the deadline itself, as with a timer kept exact.
void Stream::on_timer(TimerNode* t) {
  auto* s = static_cast<Side*>(t);
  Stream& st = *s->self;
  if (!s->waiter || !s->use_deadline || limit(*s) == kNoDeadline) return;
  if (st.due(*s)) {
    st.wake(*s, Wake::timed_out);
    return;
  }
  st.loop_->arm(*s, limit(*s));
}

// Arms the side's timer for its deadline unless it is armed already at or
// before it (it then fires early and is armed again, see on_timer).
void Stream::arm_for(Side& s) {
  const Clock::time_point l = limit(s);
  if (s.armed() && s.when <= l) return;
  loop_->arm(s, l);
}

void Stream::wake(Side& s, Wake why) {
  WaitFor* w = s.waiter;
  if (!w) return;
  s.waiter = nullptr;
  w->registered = false;
  w->result = fd_ < 0 ? Wake::closed : why;
  loop_->schedule(w->h);
}

void Stream::begin_wait(Side& s, WaitFor* w) {
  // One operation per direction at a time.
  assert(s.waiter == nullptr);
  s.waiter = w;
  s.use_deadline = w->use_deadline;
  loop_->waited();
  if (w->use_deadline && limit(s) != kNoDeadline) arm_for(s);
  if (&s == &w_ && !write_events_) {
    // The first wait for room: from now on the socket reports it. The
    // change reports room that came meanwhile, as an edge.
    write_events_ = true;
    if (loop_->modify(fd_, this, kReadEvents | EPOLLOUT) != 0) wake(s);  // try the write again
  }
}

void Stream::report_room() {
  if (write_events_ || fd_ < 0) return;
  // On failure the first wait for room tries again.
  if (loop_->modify(fd_, this, kReadEvents | EPOLLOUT) == 0) write_events_ = true;
}

void Stream::set_deadline(Side& s, Clock::time_point tp) {
  s.deadline = tp;
  // No wait under a deadline, or none any more: an armed timer finds
  // nothing to do when it fires.
  if (!s.waiter || !s.use_deadline || limit(s) == kNoDeadline) return;
  if (tp <= loop_->now() || tp <= loop_->clock_now()) {
    wake(s, Wake::timed_out);
    return;
  }
  arm_for(s);
}

void Stream::set_stall(Side& s, Clock::duration d) {
  s.stall = d;
  s.moved = loop_->now();
  if (s.waiter && s.use_deadline && limit(s) != kNoDeadline) arm_for(s);
}

void Stream::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  hook_ = nullptr;
  wake(r_, Wake::closed);
  wake(w_, Wake::closed);
  loop_->disarm(r_);
  loop_->disarm(w_);
}

int Stream::release() {
  if (fd_ < 0) return -1;
  int fd = fd_;
  (void)loop_->remove(fd);
  fd_ = -1;
  hook_ = nullptr;
  wake(r_, Wake::closed);
  wake(w_, Wake::closed);
  loop_->disarm(r_);
  loop_->disarm(w_);
  return fd;
}

bool Stream::read_now(std::span<char> buf, IoOutcome& o, bool& yield) {
  return read_now(buf, {}, o, yield);
}

bool Stream::read_now(std::span<char> buf, std::span<char> more, IoOutcome& o, bool& yield) {
  yield = false;
  moving(r_);
  const std::size_t want = buf.size() + more.size();
  while (true) {
    if (fd_ < 0) {
      o = IoOutcome{0, 0, false, false, true};
      return true;
    }
    if (due(r_)) {
      o = IoOutcome{0, 0, false, true, false};
      return true;
    }
    if (!r_.ready) return false;
    ssize_t n;
    if (more.empty()) {
      n = sys::recv(fd_, buf.data(), buf.size(), 0);
    } else {
      iovec v[2] = {{buf.data(), buf.size()}, {more.data(), more.size()}};
      n = sys::readv(fd_, v, 2);
    }
    if (n > 0) {
      // A short read drained the socket: the next one waits for an event.
      if (static_cast<std::size_t>(n) < want && !hup_) r_.ready = false;
      yield = loop_->busy_streak();
      o = IoOutcome{static_cast<std::size_t>(n)};
      return true;
    }
    if (n == 0) {
      if (want == 0) {
        o = IoOutcome{};
        return true;
      }
      hup_ = true;
      o = IoOutcome{0, 0, true, false, false};
      return true;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (!would_block(e)) {
      o = IoOutcome{0, e, false, false, false};
      return true;
    }
    r_.ready = false;
  }
}

Task<IoOutcome> Stream::read_some(std::span<char> buf) {
  moving(r_);
  while (true) {
    if (fd_ < 0) co_return IoOutcome{0, 0, false, false, true};
    if (due(r_)) co_return IoOutcome{0, 0, false, true, false};
    if (r_.ready) {
      ssize_t n = sys::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) {
        // A short read drained the socket: the next one waits for an event.
        if (static_cast<std::size_t>(n) < buf.size() && !hup_) r_.ready = false;
        if (loop_->busy_streak()) co_await loop_->yield();
        co_return IoOutcome{static_cast<std::size_t>(n)};
      }
      if (n == 0) {
        if (buf.empty()) co_return IoOutcome{};
        hup_ = true;
        co_return IoOutcome{0, 0, true, false, false};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (!would_block(e)) co_return IoOutcome{0, e, false, false, false};
      r_.ready = false;
    }
    Wake w = co_await wait(r_);
    if (w == Wake::timed_out) co_return IoOutcome{0, 0, false, true, false};
    if (w == Wake::closed) co_return IoOutcome{0, 0, false, false, true};
  }
}

Task<IoOutcome> Stream::write_all(std::span<const iovec> bufs) {
  constexpr std::size_t kMax = 16;
  std::array<iovec, kMax> iov;
  std::size_t total = 0;
  std::size_t next = 0;  // first buffer not yet copied into iov
  std::size_t count = 0;
  auto refill = [&] {
    while (count < kMax && next < bufs.size()) {
      if (bufs[next].iov_len > 0) iov[count++] = bufs[next];
      ++next;
    }
  };
  refill();
  bool waited = false;
  moving(w_);
  while (count > 0) {
    if (fd_ < 0) co_return IoOutcome{total, 0, false, false, true};
    if (due(w_)) co_return IoOutcome{total, 0, false, true, false};
    if (w_.ready) {
      // One buffer goes by send(): the kernel then has no message header and
      // vector to copy in.
      ssize_t n;
      if (count == 1) {
        n = sys::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
      } else {
        msghdr m{};
        m.msg_iov = iov.data();
        m.msg_iovlen = count;
        n = sys::sendmsg(fd_, &m, MSG_NOSIGNAL);
      }
      if (n >= 0) {
        std::size_t k = static_cast<std::size_t>(n);
        total += k;
        if (k > 0) moving(w_);
        std::size_t i = 0;
        while (i < count && k >= iov[i].iov_len) k -= iov[i++].iov_len;
        if (i < count) {
          iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + k;
          iov[i].iov_len -= k;
          // Not all of it fitted: the send buffer is full.
          w_.ready = false;
        }
        std::copy(iov.begin() + static_cast<std::ptrdiff_t>(i), iov.begin() + static_cast<std::ptrdiff_t>(count),
                  iov.begin());
        count -= i;
        refill();
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (!would_block(e)) co_return IoOutcome{total, e, false, false, false};
      w_.ready = false;
    }
    waited = true;
    Wake w = co_await wait(w_);
    if (w == Wake::timed_out) co_return IoOutcome{total, 0, false, true, false};
    if (w == Wake::closed) co_return IoOutcome{total, 0, false, false, true};
  }
  if (!waited && loop_->busy_streak()) co_await loop_->yield();
  co_return IoOutcome{total};
}

bool Stream::write_now(std::span<const char> buf, IoOutcome& o, bool& yield) {
  o = IoOutcome{};
  yield = false;
  moving(w_);
  std::size_t done = 0;
  while (done < buf.size()) {
    if (fd_ < 0) {
      o = IoOutcome{done, 0, false, false, true};
      return true;
    }
    if (due(w_)) {
      o = IoOutcome{done, 0, false, true, false};
      return true;
    }
    if (!w_.ready) {
      o.n = done;
      return false;
    }
    ssize_t n = sys::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      // Not all of it fitted: the send buffer is full.
      if (done < buf.size()) w_.ready = false;
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (!would_block(e)) {
      o = IoOutcome{done, e, false, false, false};
      return true;
    }
    w_.ready = false;
  }
  o.n = done;
  yield = loop_->busy_streak();
  return true;
}

Task<IoOutcome> Stream::write_all(std::span<const char> buf) {
  iovec v{const_cast<char*>(buf.data()), buf.size()};
  co_return co_await write_all(std::span<const iovec>(&v, 1));
}

Task<IoOutcome> Stream::splice_to(SplicePipe& p, std::size_t max) {
  moving(r_);
  while (true) {
    if (fd_ < 0) co_return IoOutcome{0, 0, false, false, true};
    if (due(r_)) co_return IoOutcome{0, 0, false, true, false};
    if (r_.ready) {
      std::error_code ec;
      long k = splice_in(fd_, p, max, ec);
      if (k > 0) {
        if (loop_->busy_streak()) co_await loop_->yield();
        co_return IoOutcome{static_cast<std::size_t>(k)};
      }
      if (k == 0) {
        hup_ = true;
        co_return IoOutcome{0, 0, true, false, false};
      }
      if (!would_block(ec.value())) co_return IoOutcome{0, ec.value(), false, false, false};
      r_.ready = false;
    }
    Wake w = co_await wait(r_);
    if (w == Wake::timed_out) co_return IoOutcome{0, 0, false, true, false};
    if (w == Wake::closed) co_return IoOutcome{0, 0, false, false, true};
  }
}

Task<IoOutcome> Stream::splice_from(SplicePipe& p, std::size_t n) {
  std::size_t done = 0;
  moving(w_);
  while (done < n) {
    if (fd_ < 0) co_return IoOutcome{done, 0, false, false, true};
    if (due(w_)) co_return IoOutcome{done, 0, false, true, false};
    if (w_.ready) {
      std::error_code ec;
      long k = splice_out(p, fd_, n - done, ec);
      if (k > 0) {
        done += static_cast<std::size_t>(k);
        moving(w_);
        continue;
      }
      if (k == 0) co_return IoOutcome{done, EPIPE, false, false, false};
      if (!would_block(ec.value())) co_return IoOutcome{done, ec.value(), false, false, false};
      w_.ready = false;
    }
    Wake w = co_await wait(w_);
    if (w == Wake::timed_out) co_return IoOutcome{done, 0, false, true, false};
    if (w == Wake::closed) co_return IoOutcome{done, 0, false, false, true};
  }
  co_return IoOutcome{done};
}

Task<IoOutcome> Stream::wait_readable(bool under_deadline) {
  if (fd_ < 0) co_return IoOutcome{0, 0, false, false, true};
  if (under_deadline && due(r_)) co_return IoOutcome{0, 0, false, true, false};
  Wake w = co_await wait(r_, under_deadline);
  if (w == Wake::timed_out) co_return IoOutcome{0, 0, false, true, false};
  if (w == Wake::closed) co_return IoOutcome{0, 0, false, false, true};
  co_return IoOutcome{};
}

Task<IoOutcome> Stream::wait_writable() {
  if (fd_ < 0) co_return IoOutcome{0, 0, false, false, true};
  if (due(w_)) co_return IoOutcome{0, 0, false, true, false};
  Wake w = co_await wait(w_);
  if (w == Wake::timed_out) co_return IoOutcome{0, 0, false, true, false};
  if (w == Wake::closed) co_return IoOutcome{0, 0, false, false, true};
  co_return IoOutcome{};
}

}  // namespace ug
