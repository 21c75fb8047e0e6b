#include "upstream/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/direct_syscall.hpp"
#include "core/net_error.hpp"
#include "core/syserr.hpp"

namespace ug::upstream {

namespace {

// "127.0.0.1:41234", "[::1]:41234"
std::string endpoint_text(const sockaddr_storage& ss) {
  char addr[INET6_ADDRSTRLEN] = "";
  std::string out;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, addr, sizeof addr);
    out.append("[").append(addr).append("]:").append(std::to_string(ntohs(a.sin6_port)));
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
    out.append(addr).append(":").append(std::to_string(ntohs(a.sin_port)));
  }
  return out;
}

}  // namespace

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

Conn::Conn(Loop& home, int fd, std::string local, std::string dest)
    : src_(*this), in_(src_), home_(&home), local_(std::move(local)), dest_(std::move(dest)) {
  if (sock_.open(home, fd) != 0) {
    ::close(fd);
    closed_reason_ = "not registered";
  }
  wbuf_.reserve(BufferedReader::kSize);
}

Error Conn::io_error(const char* op, int err) const {
  if (canceled_) return Error::canceled();
  const bool closed = closed_reason_ != nullptr || err == 0 || err == EBADF;
  const std::string cause = closed ? "use of closed network connection" : std::string(op) + ": " + sys_error_text(err);
  return Error::other(net_error_text(op, "tcp", local_, dest_, cause));
}

Error Conn::stall_error(const char* op) const {
  if (canceled_) return Error::canceled();
  return Error::stalled(net_error_text(op, "tcp", local_, dest_, "i/o timeout"));
}

void Conn::consume_ahead(std::size_t n) {
  ahead_r_ += static_cast<std::uint32_t>(n);
  if (ahead_r_ == ahead_w_) {
    BufferedReader::give_block(ahead_);
    ahead_ = nullptr;
    ahead_r_ = ahead_w_ = 0;
  }
}

std::size_t Conn::take_ahead(std::span<char> dst) {
  const std::size_t n = std::min(dst.size(), ahead());
  if (n == 0) return 0;
  std::memcpy(dst.data(), ahead_ + ahead_r_, n);
  consume_ahead(n);
  return n;
}

std::string_view Conn::held_bytes(std::span<char> scratch) const {
  std::string_view a = in_.buffered_bytes(), b = ahead_bytes();
  if (b.empty()) return a.substr(0, std::min(a.size(), scratch.size()));
  if (a.empty()) return b.substr(0, std::min(b.size(), scratch.size()));
  const std::size_t na = std::min(a.size(), scratch.size());
  const std::size_t nb = std::min(b.size(), scratch.size() - na);
  std::memcpy(scratch.data(), a.data(), na);
  std::memcpy(scratch.data() + na, b.data(), nb);
  return {scratch.data(), na + nb};
}

bool Conn::read_held_ahead(std::span<char> buf, ReadResult& res) {
  if (buf.empty()) return false;
  ReadResult r;
  if (!in_.read_buffered(buf, r)) r = ReadResult{};
  // The source has not ended while read-ahead bytes wait, so an end the
  // buffer's part reports stands only when there are none.
  if (in_.buffered() == 0 && ahead() > 0) {
    r.n += take_ahead(buf.subspan(r.n));
    r.end = false;
  }
  res = std::move(r);
  return true;
}

awaitable<ReadResult> SocketSource::read(std::span<char> buf) {
  if (buf.empty()) co_return ReadResult{};
  // Bytes that came with an earlier read are the next ones in the stream,
  // and already received: they are delivered also after a close.
  if (c_.ahead() > 0) co_return ReadResult{c_.take_ahead(buf), false, {}};
  if (!c_.sock_.is_open() || c_.closed_reason_) co_return ReadResult{0, false, c_.io_error("read", EBADF)};
  // The wait for bytes is the stream's own awaitable, and the read a plain
  // call: no task of the stream's for each read.
  Stream& s = c_.sock_;
  IoOutcome o;
  bool yield = false;
  // A read for the read buffer also fills a read-ahead block; a larger read
  // (straight into a body's destination) has room enough of its own.
  const bool read_ahead = c_.read_ahead_ && buf.size() <= BufferedReader::kSize;
  // The block the next read-ahead goes into is kept at hand in the worker's
  // spares between reads that bring no extra bytes (most of them), so that
  // such a read costs no trip to the spares' list.
  void** hand = nullptr;
  while (true) {
    std::span<char> more;
    if (read_ahead && s.maybe_readable() && (hand = BufferedReader::block_at_hand()) != nullptr) {
      if (*hand == nullptr) *hand = BufferedReader::take_block();
      more = std::span<char>(static_cast<char*>(*hand), BufferedReader::kSize);
    }
    const bool done = s.read_now(buf, more, o, yield);
    if (done && o.n > buf.size()) {
      // The extra bytes stay with the connection, in the block at hand.
      c_.ahead_ = static_cast<char*>(std::exchange(*hand, nullptr));
      c_.ahead_r_ = 0;
      c_.ahead_w_ = static_cast<std::uint32_t>(o.n - buf.size());
      c_.ahead_used_ = true;
      c_.bytes_read_ += c_.ahead_w_;
      o.n = buf.size();
    }
    if (done) break;
    IoOutcome w = co_await s.readable();
    if (w.timed_out || w.closed) {
      o = w;
      break;
    }
  }
  if (yield) co_await s.loop().yield();
  c_.bytes_read_ += o.n;
  if (o.n > 0) {
    ++c_.reads_;
    co_return ReadResult{o.n, false, {}};
  }
  if (o.eof) {
    c_.peer_finished_ = true;
    co_return ReadResult{0, true, {}};
  }
  if (!o) co_return ReadResult{};
  if (o.timed_out) co_return ReadResult{0, false, c_.stall_error("read")};
  co_return ReadResult{0, false, c_.io_error("read", o.closed ? EBADF : o.err)};
}

void SocketSource::close() { c_.close("body closed"); }

Error Conn::wrote(const IoOutcome& o) {
  bytes_written_ += o.n;
  if (!o) return Error{};
  if (o.timed_out) return stall_error("write");
  if (!o.closed && o.err != 0 && closed_reason_ == nullptr) write_refused_ = true;
  return io_error("write", o.closed ? EBADF : o.err);
}

awaitable<Error> Conn::write(std::span<const iovec> bufs) {
  if (!sock_.is_open() || closed_reason_) co_return io_error("write", EBADF);
  IoOutcome o = co_await sock_.write_all(bufs);
  co_return wrote(o);
}

awaitable<Error> Conn::write(std::string_view bytes) {
  iovec v{const_cast<char*>(bytes.data()), bytes.size()};
  co_return co_await write(std::span<const iovec>(&v, 1));
}

bool Conn::write_now(std::string_view bytes, std::size_t& sent, Error& err) {
  sent = 0;
  if (!sock_.is_open() || closed_reason_) {
    err = io_error("write", EBADF);
    return true;
  }
  while (true) {
    ssize_t n = sys::send(sock_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      bytes_written_ += sent;
      return sent == bytes.size();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    write_refused_ = true;
    err = io_error("write", errno);
    return true;
  }
}

awaitable<ReadResult> Conn::splice_read(SplicePipe& p, std::size_t max) {
  // Read-ahead bytes come first; the bodies move raw bytes only once none
  // are held, so this is a safety net that keeps the order.
  if (ahead() > 0 && max > 0) {
    const std::size_t n = std::min(max, ahead());
    if (Error e = pipe_put(p, ahead_bytes().substr(0, n))) co_return ReadResult{0, false, std::move(e)};
    consume_ahead(n);
    co_return ReadResult{n, false, {}};
  }
  if (!sock_.is_open() || closed_reason_) co_return ReadResult{0, false, io_error("read", EBADF)};
  IoOutcome o = co_await sock_.splice_to(p, max);
  if (o.n > 0) {
    bytes_read_ += o.n;
    ++reads_;
    co_return ReadResult{o.n, false, {}};
  }
  if (o.eof) {
    peer_finished_ = true;
    co_return ReadResult{0, true, {}};
  }
  if (o.timed_out) co_return ReadResult{0, false, stall_error("read")};
  co_return ReadResult{0, false, io_error("read", o.closed ? EBADF : o.err)};
}

awaitable<Error> Conn::splice_write(SplicePipe& p, std::size_t n) {
  if (!sock_.is_open() || closed_reason_) co_return io_error("write", EBADF);
  IoOutcome o = co_await sock_.splice_from(p, n);
  co_return wrote(o);
}

Conn::~Conn() {
  idle_.stop(*home_);
  if (ahead_ != nullptr) BufferedReader::give_block(ahead_);
}

void Conn::close(const char* reason) {
  if (closed_reason_ == nullptr) closed_reason_ = reason;
  sock_.close();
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
  int fd = sock_.is_open() ? sock_.fd() : released_fd_;
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(reason);
}

void Conn::cancel() {
  canceled_ = true;
  close("canceled");
}

void Conn::detach() {
  // The idle check's timer belongs to the old home's loop.
  idle_.stop(*home_);
  released_fd_ = sock_.release();
  if (released_fd_ < 0 && closed_reason_ == nullptr) closed_reason_ = "lost on move";
}

void Conn::attach(Loop& l) {
  home_ = &l;
  if (released_fd_ < 0) return;
  int fd = std::exchange(released_fd_, -1);
  if (sock_.open(l, fd) != 0) {
    ::close(fd);
    if (closed_reason_ == nullptr) closed_reason_ = "lost on move";
  }
}

namespace {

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
  Loop& loop = *Loop::current();
  std::string dest = dest_text(s);
  std::string prefix = "dial tcp " + dest;
  if (cancel && cancel->raised()) co_return DialResult{nullptr, Error::canceled()};

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  {
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    if (::inet_pton(AF_INET, s.host.c_str(), &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(s.port);
      sslen = sizeof a4;
    } else if (::inet_pton(AF_INET6, s.host.c_str(), &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(s.port);
      sslen = sizeof a6;
    } else {
      co_return DialResult{nullptr, Error::other(prefix + ": lookup " + s.host + ": no such host")};
    }
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return DialResult{nullptr, Error::other(prefix + ": socket: " + sys_error_text(errno))};

  // On loopback the handshake runs inside connect(), so the connection is
  // usually up when it returns; only one still on its way is waited for.
  int cerr = 0;
  bool pending = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), sslen) != 0) {
    if (errno == EINPROGRESS || errno == EINTR)
      pending = true;
    else
      cerr = errno;
  }
  if (cerr != 0) {
    ::close(fd);
    co_return DialResult{nullptr, Error::other(prefix + ": connect: " + sys_error_text(cerr))};
  }
  // One look at the TCP state settles the usual case.
  if (pending && established(fd)) pending = false;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  std::string local_text;
  if (!pending && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) local_text = endpoint_text(local);
  auto c = make_rc<Conn>(loop, fd, std::move(local_text), std::move(dest));
  if (c->broken()) co_return DialResult{nullptr, Error::other(prefix + ": socket: " + sys_error_text(EMFILE))};
  if (pending) {
    bool canceled = false;
    Cancel::Subscription sub;
    if (cancel) {
      sub = cancel->on_raise([&canceled, &c] {
        canceled = true;
        c->stream().close();
      });
    }
    c->stream().note_connecting();
    c->stream().set_write_deadline(loop.now() + s.dial_timeout);
    IoOutcome w = co_await c->stream().wait_writable();
    sub.reset();
    if (canceled) co_return DialResult{nullptr, Error::canceled()};
    if (w.timed_out) {
      c->close("dial timeout");
      co_return DialResult{nullptr, Error::timeout(prefix + ": i/o timeout")};
    }
    cerr = w ? EBADF : socket_error(c->fd());
    if (cerr != 0) {
      c->close("dial failed");
      co_return DialResult{nullptr, Error::other(prefix + ": connect: " + sys_error_text(cerr))};
    }
    c->stream().set_write_deadline(kNoDeadline);
    if (::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&local), &llen) == 0) c->set_local(endpoint_text(local));
  }
  set_socket_options(c->fd(), s.keepalive);
  co_return DialResult{std::move(c), {}};
}

}  // namespace ug::upstream
