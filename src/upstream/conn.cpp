#include "upstream/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <unistd.h>

#include "core/own_socket.hpp"
#include "core/syserr.hpp"

namespace ug::upstream {

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::string out;
  auto a = ep.address();
  if (a.is_v6()) {
    out.append("[").append(a.to_string()).append("]");
  } else {
    out.append(a.to_string());
  }
  out.append(":").append(std::to_string(ep.port()));
  return out;
}

bool closed_by_us(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

std::string dest_text(const Settings& s) {
  std::string out;
  if (s.host.find(':') != std::string::npos) {
    out.append("[").append(s.host).append("]");
  } else {
    out.append(s.host);
  }
  out.append(":").append(std::to_string(s.port));
  return out;
}

Conn::Conn(asio::ip::tcp::socket sock, std::string dest)
    : src_(*this), in(src_), home_(sock.get_executor()), dest_(std::move(dest)) {
  fd_ = sock.native_handle();
  std::error_code ec;
  auto ep = sock.local_endpoint(ec);
  if (!ec) {
    local_ = endpoint_text(ep);
    v6_ = ep.address().is_v6();
  }
  sock_.emplace(std::move(sock));
  wbuf.reserve(BufferedReader::kSize);
}

Error Conn::io_error(const char* op, const std::error_code& ec) const {
  if (canceled_) return Error::canceled();
  std::string t;
  t.reserve(64);
  t.append(op).append(" tcp ").append(local_).append("->").append(dest_).append(": ");
  if (closed_reason_ != nullptr || closed_by_us(ec)) {
    t.append("use of closed network connection");
  } else {
    t.append(op).append(": ").append(sys_error_text(ec.value()));
  }
  return Error::other(std::move(t));
}

awaitable<ReadResult> SocketSource::read(std::span<char> buf) {
  if (!c_.sock_ || c_.closed_reason_) co_return ReadResult{0, false, c_.io_error("read", asio::error::bad_descriptor)};
  std::error_code ec;
  std::size_t n = 0;
  bool done = false;
  // Tried at once while the last read filled its buffer: more is waiting.
  if (c_.likely_readable_ && !buf.empty() && fast_io::may_try()) {
    long got = fast_io::try_recv(c_.sock_->native_handle(), buf, ec);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      done = true;
    } else if (got == 0) {
      ec = asio::error::eof;
      done = true;
    } else if (ec != asio::error::would_block) {
      done = true;
    } else {
      ec.clear();
    }
  }
  if (!done) {
    fast_io::waited();
    auto [aec, an] = co_await c_.sock_->async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    ec = aec;
    n = an;
  }
  c_.likely_readable_ = !ec && n == buf.size();
  c_.bytes_read += n;
  if (n > 0) co_return ReadResult{n, false, {}};
  if (ec == asio::error::eof) {
    c_.peer_finished = true;
    co_return ReadResult{0, true, {}};
  }
  if (!ec) co_return ReadResult{};
  co_return ReadResult{0, false, c_.io_error("read", ec)};
}

void SocketSource::close() { c_.close("body closed"); }

bool Conn::send_at_once(const fast_io::Gathered& g, std::size_t& n, std::error_code& ec) {
  long sent = g.bytes == 0 ? 0 : fast_io::try_send(sock_->native_handle(), g, ec);
  if (sent >= 0) {
    n = static_cast<std::size_t>(sent);
    return n == g.bytes;
  }
  if (ec != asio::error::would_block) return true;
  ec.clear();
  return false;
}

Error Conn::wrote(std::size_t n, const std::error_code& ec) {
  bytes_written += n;
  if (!ec) return Error{};
  if (!closed_by_us(ec)) write_refused = true;
  return io_error("write", ec);
}

awaitable<Error> Conn::write(std::span<const asio::const_buffer> bufs) {
  if (!sock_ || closed_reason_) co_return io_error("write", asio::error::bad_descriptor);
  std::error_code ec;
  std::size_t n = 0;
  bool done = false;
  fast_io::Gathered g;
  if (fast_io::may_try()) {
    g = fast_io::gather(bufs, 0);
    if (g.fits) done = send_at_once(g, n, ec);
  }
  if (!done) {
    fast_io::waited();
    if (g.fits && g.count > 0) {
      // The part that did not fit at once.
      fast_io::Rest rest = fast_io::rest_of(g, n);
      auto [aec, an] = co_await asio::async_write(*sock_, rest, use_tuple);
      ec = aec;
      n += an;
    } else {
      auto [aec, an] = co_await asio::async_write(*sock_, bufs, use_tuple);
      ec = aec;
      n = an;
    }
  }
  co_return wrote(n, ec);
}

bool Conn::write_now(std::string_view bytes, std::size_t& sent, Error& err) {
  sent = 0;
  if (!sock_ || closed_reason_) {
    err = io_error("write", asio::error::bad_descriptor);
    return true;
  }
  if (!fast_io::may_try()) return false;
  asio::const_buffer b(bytes.data(), bytes.size());
  fast_io::Gathered g = fast_io::gather(std::span<const asio::const_buffer>(&b, 1), 0);
  std::error_code ec;
  const bool done = send_at_once(g, sent, ec);
  Error e = wrote(sent, ec);
  if (done) err = std::move(e);
  return done;
}

awaitable<Error> Conn::write(std::string_view bytes) {
  asio::const_buffer b(bytes.data(), bytes.size());
  co_return co_await write(std::span<const asio::const_buffer>(&b, 1));
}

int Conn::splice_fd() {
  if (!sock_ || closed_reason_) return -1;
  std::error_code ec;
  if (!sock_->native_non_blocking()) sock_->native_non_blocking(true, ec);
  return ec ? -1 : sock_->native_handle();
}

awaitable<std::error_code> Conn::wait_readable() {
  if (!sock_ || closed_reason_) co_return std::error_code(asio::error::bad_descriptor);
  auto [ec] = co_await sock_->async_wait(asio::socket_base::wait_read, use_tuple);
  if (!ec && (!sock_ || closed_reason_)) ec = asio::error::bad_descriptor;
  co_return ec;
}

awaitable<Error> Conn::splice_write(SplicePipe& p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    int fd = splice_fd();
    if (fd < 0) co_return io_error("write", asio::error::bad_descriptor);
    std::error_code ec;
    long k = splice_out(p, fd, n - done, ec);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      bytes_written += static_cast<std::uint64_t>(k);
      continue;
    }
    if (k == 0) ec = asio::error::broken_pipe;
    if (ec == asio::error::would_block) {
      fast_io::waited();
      auto [wec] = co_await sock_->async_wait(asio::socket_base::wait_write, use_tuple);
      if (!wec && sock_ && !closed_reason_) continue;
      ec = wec ? wec : std::error_code(asio::error::bad_descriptor);
    }
    if (!closed_by_us(ec)) write_refused = true;
    co_return io_error("write", ec);
  }
  co_return Error{};
}

void Conn::close(const char* reason) {
  if (closed_reason_ == nullptr) closed_reason_ = reason;
  std::error_code ignored;
  if (idle_timer_) idle_timer_->cancel();
  if (sock_) sock_->close(ignored);
  if (released_fd_ >= 0) {
    ::close(released_fd_);
    released_fd_ = -1;
  }
}

void Conn::discard(const char* reason) {
  // A zero linger time makes the close a reset: nothing is in flight on an
  // idle, fully read connection, and no TIME_WAIT entry is left behind to
  // slow down the local port search of every later dial.
  linger lg{1, 0};
  int fd = sock_ ? sock_->native_handle() : released_fd_;
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(reason);
}

void Conn::cancel() {
  canceled_ = true;
  close("canceled");
}

void Conn::stop_idle_watch() {
  if (idle_timer_) idle_timer_->cancel();
  std::error_code ignored;
  if (sock_) sock_->cancel(ignored);
}

void Conn::detach() {
  idle_timer_.reset();
  if (!sock_) return;
  std::error_code ec;
  int fd = sock_->release(ec);
  sock_.reset();
  released_fd_ = ec ? -1 : fd;
  if (ec && closed_reason_ == nullptr) closed_reason_ = "lost on move";
}

void Conn::attach(const asio::any_io_executor& ex) {
  if (sock_) return;  // never left its home
  home_ = ex;
  if (released_fd_ < 0) return;
  asio::ip::tcp::socket s(ex);
  std::error_code ec;
  s.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), released_fd_, ec);
  if (ec) {
    ::close(released_fd_);
    if (closed_reason_ == nullptr) closed_reason_ = "lost on move";
  } else {
    adopt_own(s);  // released from its old socket, still non-blocking and single
    sock_.emplace(std::move(s));
  }
  released_fd_ = -1;
}

namespace {

struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  bool timed_out = false;
  bool canceled = false;
};

// The outcome of a connection attempt: 0 or the error number.
int socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// True when the handshake is complete (an attempt still on its way, or one
// that failed, is not).
bool established(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_ESTABLISHED;
}

void set_socket_options(int fd, std::chrono::milliseconds keepalive) {
  // Failures are ignored: a connection without these options still works.
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int secs = static_cast<int>((keepalive.count() + 999) / 1000);
  if (secs < 1) secs = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

}  // namespace

awaitable<DialResult> dial(const Settings& s, Cancel* cancel) {
  auto ex = co_await asio::this_coro::executor;
  std::string dest = dest_text(s);
  std::string prefix = "dial tcp " + dest;
  if (cancel && cancel->raised()) co_return DialResult{nullptr, Error::canceled()};

  std::error_code ec;
  auto addr = asio::ip::make_address(s.host, ec);
  if (ec) co_return DialResult{nullptr, Error::other(prefix + ": lookup " + s.host + ": no such host")};
  asio::ip::tcp::endpoint ep(addr, s.port);

  auto st = std::make_shared<DialState>(ex);
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return DialResult{nullptr, Error::other(prefix + ": socket: " + sys_error_text(errno))};
  st->sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return DialResult{nullptr, Error::other(prefix + ": socket: " + sys_error_text(ec.value()))};
  }
  adopt_own(st->sock);

  // On loopback the handshake runs inside connect(), so the connection is
  // usually up when it returns; only one still on its way is waited for.
  int cerr = 0;
  bool pending = false;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno == EINPROGRESS || errno == EINTR)
      pending = true;
    else
      cerr = errno;
  }
  // One look at the TCP state settles the usual case; anything but an
  // established connection gets the slower checks.
  if (pending && established(fd)) pending = false;
  if (pending) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 0) > 0) {
      pending = false;
      cerr = socket_error(fd);
    }
  }
  if (pending) {
    Cancel::Subscription sub;
    if (cancel) {
      sub = cancel->on_raise([w = std::weak_ptr<DialState>(st)] {
        if (auto p = w.lock()) {
          p->canceled = true;
          std::error_code ignored;
          p->sock.close(ignored);
          p->timer.cancel();
        }
      });
    }
    st->timer.expires_after(s.dial_timeout);
    st->timer.async_wait([w = std::weak_ptr<DialState>(st)](std::error_code e) {
      if (e) return;
      if (auto p = w.lock()) {
        p->timed_out = true;
        std::error_code ignored;
        p->sock.close(ignored);
      }
    });
    auto [wec] = co_await st->sock.async_wait(asio::socket_base::wait_write, use_tuple);
    st->timer.cancel();
    sub.reset();
    if (st->canceled) co_return DialResult{nullptr, Error::canceled()};
    if (st->timed_out) co_return DialResult{nullptr, Error::timeout(prefix + ": i/o timeout")};
    cerr = wec ? wec.value() : socket_error(fd);
  }
  if (cerr != 0) co_return DialResult{nullptr, Error::other(prefix + ": connect: " + sys_error_text(cerr))};
  set_socket_options(st->sock.native_handle(), s.keepalive);
  co_return DialResult{std::make_shared<Conn>(std::move(st->sock), std::move(dest)), {}};
}

}  // namespace ug::upstream
