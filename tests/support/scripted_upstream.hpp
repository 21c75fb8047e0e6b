#pragma once
// The scripted upstream of the C++ tests: a TCP listener on an ephemeral
// 127.0.0.1 port whose every accepted connection is served by a script, a
// task on an event loop (core/loop.hpp, core/socket.hpp). It runs either on
// the test's own loop (the test drives both ends, as the forward harness
// does) or on a loop of a thread of its own (for tests whose client runs on
// worker threads, or that wait on the test thread). Every wait of a script is
// bounded. Used by the upstream and forward tests.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/io.hpp"
#include "core/loop.hpp"
#include "core/socket.hpp"
#include "support/sockets.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// A connected socket on a loop, as a script or a client of the tests sees
// it; movable, so scripts and helpers can hand it around. `buf` keeps what
// was received and not yet consumed. Every wait is bounded by its `wait`.
class Peer {
 public:
  static constexpr int shutdown_send = SHUT_WR;
  Peer() = default;
  Peer(ug::Loop& l, int fd) : s_(std::make_unique<ug::Stream>()) {
    if (s_->open(l, fd) != 0) ::close(fd);
  }
  ug::Stream& stream() { return *s_; }
  int fd() const { return s_ ? s_->fd() : -1; }
  bool is_open() const { return s_ && s_->is_open(); }
  void close() {
    if (s_) s_->close();
  }
  void shutdown(int how) {
    if (is_open()) ::shutdown(s_->fd(), how);
  }
  // Closes at once with a reset instead of an orderly end.
  void reset() {
    if (!is_open()) return;
    linger l{1, 0};
    ::setsockopt(s_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s_->close();
  }

  // Receives once into buf; false on end, error or time-out.
  ug::awaitable<bool> recv_some(std::chrono::milliseconds wait = 3000ms) {
    if (!is_open()) co_return false;
    ug::IoOutcome o = co_await read_once(wait);
    co_return o.n > 0;
  }
  // The next request head, through its empty line; "" when none came.
  ug::awaitable<std::string> read_head(std::chrono::milliseconds wait = 3000ms) {
    return read_through("\r\n\r\n", wait);
  }
  // Everything up to and including `marker`; "" when it never came.
  ug::awaitable<std::string> read_through(std::string_view marker, std::chrono::milliseconds wait = 3000ms) {
    for (;;) {
      auto at = buf.find(marker);
      if (at != std::string::npos) {
        std::string out = buf.substr(0, at + marker.size());
        buf.erase(0, out.size());
        co_return out;
      }
      bool more = co_await recv_some(wait);
      if (!more) co_return std::string();
    }
  }
  // The next n bytes, or fewer when the peer ends or a wait passes.
  ug::awaitable<std::string> read_n(std::size_t n, std::chrono::milliseconds wait = 3000ms) {
    while (buf.size() < n) {
      bool more = co_await recv_some(wait);
      if (!more) break;
    }
    std::string out = buf.substr(0, std::min(n, buf.size()));
    buf.erase(0, out.size());
    co_return out;
  }
  // False when the bytes could not all be written.
  ug::awaitable<bool> send(std::string_view bytes) {
    if (!is_open()) co_return false;
    ug::IoOutcome o = co_await s_->write_all(std::span<const char>(bytes.data(), bytes.size()));
    co_return !o;
  }
  // True when the other end closed (or failed) within `wait`; what came
  // before goes to buf.
  ug::awaitable<bool> wait_closed(std::chrono::milliseconds wait = 3000ms) {
    if (!is_open()) co_return true;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      ug::IoOutcome o = co_await read_once(left);
      if (o.timed_out) co_return false;
      if (o) co_return true;
    }
  }

  std::string buf;

 private:
  ug::awaitable<ug::IoOutcome> read_once(std::chrono::milliseconds wait) {
    char tmp[65536];
    s_->set_read_deadline(s_->loop().now() + wait);
    ug::IoOutcome o = co_await s_->read_some(tmp);
    if (s_->is_open()) s_->set_read_deadline(ug::kNoDeadline);
    buf.append(tmp, o.n);
    co_return o;
  }

  std::unique_ptr<ug::Stream> s_;
};

class ScriptedUpstream {
 public:
  // Called once per accepted connection with its index in accept order (0
  // first); a script that takes only the Peer is fine too.
  using Script = std::function<ug::awaitable<void>(Peer&, int)>;

  // Serves on `io`, which the test runs. With max_accepts set, it takes
  // that many connections and then leaves the rest in the listener's queue.
  template <class F>
  ScriptedUpstream(ug::Loop& io, F script, int backlog = 64, int max_accepts = -1)
      : io_(&io), script_(adapt(std::move(script))), max_accepts_(max_accepts) {
    listen(backlog);
    start();
  }
  // Serves on a loop of a thread of its own.
  template <class F>
    requires(!std::is_convertible_v<F, ug::Loop&>)
  explicit ScriptedUpstream(F script, int backlog = 64, int max_accepts = -1)
      : own_(std::make_unique<ug::Loop>()), io_(own_.get()), script_(adapt(std::move(script))),
        max_accepts_(max_accepts) {
    listen(backlog);
    thread_ = std::thread([this] {
      start();
      io_->run();
    });
  }
  ~ScriptedUpstream() {
    if (thread_.joinable()) {
      io_->stop();
      thread_.join();
    }
    acceptor_.close();
    own_.reset();  // the scripts still waiting end with their loop
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  // Stops accepting (on the loop's thread); the connections go on.
  void stop_accepting() { acceptor_.close(); }

 private:
  template <class F>
  static Script adapt(F f) {
    if constexpr (std::is_invocable_v<F&, Peer&, int>) {
      return Script(std::move(f));
    } else {
      return [f = std::move(f)](Peer& p, int) mutable { return f(p); };
    }
  }

  void listen(int backlog) {
    int fd = tcp_listener(port_, SOCK_NONBLOCK | SOCK_CLOEXEC, backlog);
    if (fd >= 0) lfd_ = fd;
  }

  void start() {
    if (lfd_ < 0) return;
    acceptor_.open(*io_, lfd_);
    ug::spawn_call(*io_, [this]() -> ug::awaitable<void> { co_await accept_loop(); });
  }

  ug::awaitable<void> accept_loop() {
    while (max_accepts_ < 0 || accepted_ < max_accepts_) {
      int fd = co_await accept_one();
      if (fd < 0) co_return;
      int idx = accepted_++;
      ug::spawn_call(*io_, [this, idx, peer = Peer(*io_, fd)]() mutable -> ug::awaitable<void> {
        Peer mine = std::move(peer);
        co_await script_(mine, idx);
      });
    }
  }

  // The next accepted descriptor; -1 once the listener is closed.
  ug::awaitable<int> accept_one() {
    for (;;) {
      if (!acceptor_.is_open()) co_return -1;
      int fd = ::accept4(acceptor_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) co_return fd;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) co_return -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) acceptor_.note_drained();
      ug::IoOutcome w = co_await acceptor_.wait_readable(false);
      if (w) co_return -1;
    }
  }

  std::unique_ptr<ug::Loop> own_;  // when it serves on a thread of its own
  ug::Loop* io_;
  Script script_;
  int max_accepts_;
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  ug::Stream acceptor_;
  std::thread thread_;
};

}  // namespace testsupport
