#pragma once
// A real front server on a temporary Unix socket, its event loop on a thread
// of its own, a handler each test scripts, and blocking raw clients with
// bounded waits. Uses front/ and core/; used by the front_* tests.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.hpp"
#include "front/server.hpp"
#include "support/heads.hpp"
#include "support/sockets.hpp"
#include "support/stderr_capture.hpp"
#include "support/waits.hpp"

namespace fronttest {

using namespace std::chrono_literals;
using ug::awaitable;
using ug::front::IncomingRequest;
using ug::front::ResponseWriter;

// Handler whose behaviour each test sets; runs on the server's thread.
struct ScriptedHandler : ug::front::Handler {
  std::function<awaitable<void>(ResponseWriter&, IncomingRequest&)> script;
  std::atomic<int> calls{0};
  awaitable<void> serve(ResponseWriter& w, IncomingRequest& r) override {
    ++calls;
    if (script) co_await script(w, r);
  }
};

inline ug::front::Settings fast_settings() {
  ug::front::Settings s;
  s.header_timeout = 2000ms;
  s.read_timeout = 1000ms;
  s.write_timeout = 2000ms;
  s.idle_timeout = 2000ms;
  s.linger = 50ms;
  return s;
}

using testsupport::eventually;

class Client {
 public:
  explicit Client(int fd, int server_fd = -1) : fd_(fd), server_fd_(server_fd) {}
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), server_fd_(o.server_fd_) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The server's end of the connection (not owned; for looking at what the
  // kernel still holds unread).
  int server_fd() const { return server_fd_; }

  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the peer closes or `bound` passes; closed() tells which.
  std::string read_all(std::chrono::milliseconds bound = 5000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + bound;
    closed_ = false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until `out` holds `n` bytes, the peer closes, or `bound` passes.
  std::string read_n(std::size_t n, std::chrono::milliseconds bound = 5000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + bound;
    closed_ = false;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  // Reads one answer whose end is marked by `terminator` (e.g. the end of a
  // head, or of a known body).
  std::string read_until(std::string_view terminator, std::chrono::milliseconds bound = 5000ms) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + bound;
    closed_ = false;
    while (out.find(terminator) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char c;
      ssize_t k = ::recv(fd_, &c, 1, 0);
      if (k <= 0) {
        closed_ = true;
        return out;
      }
      out.push_back(c);
    }
    return out;
  }
  // True when the peer has closed (a read sees the end) within `bound`.
  bool sees_close(std::chrono::milliseconds bound = 5000ms) {
    std::string rest = read_all(bound);
    return closed_ && rest.empty();
  }
  bool closed() const { return closed_; }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset: unread data or SO_LINGER 0.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int server_fd_ = -1;
  bool closed_ = false;
};

// Handler-side waits: a timer, and a bounded poll of a condition.
using testsupport::pause;
using testsupport::wait_for;

using testsupport::mask_date;

class FrontServer {
 public:
  // `clock`: the loop's manual clock (none: the steady clock).
  explicit FrontServer(ug::front::Settings s = fast_settings(), ug::ManualClock* clock = nullptr)
      : server_(s, handler), io_(clock) {
    if (dir_.path().empty()) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = dir_.path() + "/s.sock";
    lfd_ = testsupport::unix_listener(path_);
    if (lfd_ < 0) ADD_FAILURE() << "listen " << path_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FrontServer() {
    // Every connection must have ended by itself once clients are gone.
    EXPECT_TRUE(eventually([&] { return server_.live_connections() == 0; })) << "connections left behind";
    io_.stop();
    thread_.join();
    ::close(lfd_);
  }

  // Connects a client (optionally bound to `bind_path` first) and hands the
  // accepted descriptor to the server.
  Client connect(const std::string& bind_path = {}) {
    int fd = testsupport::unix_connect(path_, bind_path);
    if (fd < 0) ADD_FAILURE() << "connect: " << std::strerror(errno);
    int sfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    server_.serve(io_, sfd);
    return Client(fd, sfd);
  }

  std::string dir() const { return dir_.path(); }
  ug::front::Server& server() { return server_; }
  ug::Loop& io() { return io_; }

  ScriptedHandler handler;

 private:
  testsupport::TempDir dir_{"front_test_"};
  ug::front::Server server_;
  ug::Loop io_;
  std::string path_;
  int lfd_ = -1;
  std::thread thread_;
};

// A front server whose loop runs on a manual clock: pass() moves the time
// once the server has done what the bytes sent so far asked of it, and
// lets it finish what the time that passed set off.
struct TimedServer {
  explicit TimedServer(ug::front::Settings s = fast_settings()) : srv(s, &clock) {}
  // Whatever still waits for a time-out or a linger ends once enough time
  // has passed.
  ~TimedServer() {
    for (int i = 0; i < 20 && srv.server().live_connections() > 0; ++i) pass(10s);
  }
  void pass(std::chrono::milliseconds d) {
    EXPECT_TRUE(clock.settle());
    clock.advance(d);
    EXPECT_TRUE(clock.settle());
  }
  ug::ManualClock clock;
  FrontServer srv;
};

// The server has ended the connection: the client finds its end at once
// (after a settle nothing more is on its way).
inline bool closed_now(Client& cl) {
  pollfd p{cl.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(cl.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Standard error capture, shared by all C++ tests.
using testsupport::StderrCapture;

// A handler's body write that must succeed.
inline awaitable<void> put(ResponseWriter& w, std::string_view s) {
  auto r = co_await w.write(std::span<const char>(s.data(), s.size()));
  EXPECT_FALSE(r.err) << r.err.text;
}

// The whole request body, read 4096 bytes at a time; the error that ended
// it, if any, goes to *err.
inline awaitable<std::string> drain(IncomingRequest& r, ug::Error* err = nullptr) {
  std::string out;
  char buf[4096];
  while (true) {
    auto res = co_await r.body->read(std::span<char>(buf, sizeof buf));
    out.append(buf, res.n);
    if (res.err && err) *err = res.err;
    if (res.err || res.end) break;
  }
  co_return out;
}

}  // namespace fronttest
