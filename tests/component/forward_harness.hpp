#pragma once
// The forwarder between a real front server on a temporary Unix socket and
// the real upstream client talking to a scripted upstream on an ephemeral
// TCP port, all on one event loop. Tests drive raw client bytes in and
// compare what reaches either end byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>


#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstring>

#include "core/loop.hpp"
#include "core/socket.hpp"
#include "forward/forwarder.hpp"
#include "front/server.hpp"
#include "http/url.hpp"
#include "upstream/client.hpp"

namespace ug::forward::testing {

using namespace std::chrono_literals;

// A connected socket of the test on the harness's event loop; movable, so
// scripts and helpers can hand it around.
class Sock {
 public:
  static constexpr int shutdown_send = SHUT_WR;
  Sock() = default;
  Sock(ug::Loop& l, int fd) : p_(std::make_unique<ug::Stream>()) {
    if (p_->open(l, fd) != 0) ::close(fd);
  }
  ug::Stream& stream() { return *p_; }
  int fd() const { return p_ ? p_->fd() : -1; }
  void close() {
    if (p_) p_->close();
  }
  void shutdown(int how) {
    if (p_ && p_->is_open()) ::shutdown(p_->fd(), how);
  }

 private:
  std::unique_ptr<ug::Stream> p_;
};
namespace tcp {
using socket = Sock;
}
namespace local {
using socket = Sock;
}

// Raw message helpers. `buf` keeps bytes read past the current message.
inline awaitable<bool> fill(Sock& s, std::string& buf) {
  char tmp[65536];
  IoOutcome o = co_await s.stream().read_some(tmp);
  buf.append(tmp, o.n);
  co_return !o || o.n > 0;
}

// Reads up to and including the empty line; "" when the peer closed first.
awaitable<std::string> read_head(Sock& s, std::string& buf) {
  for (;;) {
    auto i = buf.find("\r\n\r\n");
    if (i != std::string::npos) {
      std::string head = buf.substr(0, i + 4);
      buf.erase(0, i + 4);
      co_return head;
    }
    bool more = co_await fill(s, buf);
    if (!more) co_return std::string();
  }
}

awaitable<bool> need(Sock& s, std::string& buf, std::size_t n) {
  // (no co_await inside conditions: g++ 12 miscompiles some of those)
  for (;;) {
    if (buf.size() >= n) co_return true;
    bool more = co_await fill(s, buf);
    if (!more) co_return false;
  }
}

// Reads until buf holds a line end; false when the peer closed first.
awaitable<bool> need_line(Sock& s, std::string& buf) {
  for (;;) {
    if (buf.find("\r\n") != std::string::npos) co_return true;
    bool more = co_await fill(s, buf);
    if (!more) co_return false;
  }
}

// The value of a header line in a raw head ("" when absent); names compared
// ignoring ASCII case.
inline std::string head_value(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line(head.data() + start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && http::equal_fold(line.substr(0, colon), name))
      return std::string(http::trim_blanks(line.substr(colon + 1)));
    pos = end;
  }
  return {};
}

// Reads the body a head frames, raw as on the wire (chunk lines and trailer
// section included); without framing, nothing.
awaitable<std::string> read_framed_body(Sock& s, const std::string& head, std::string& buf) {
  std::string raw;
  if (http::equal_fold(head_value(head, "Transfer-Encoding"), "chunked")) {
    for (;;) {
      bool ok = co_await need_line(s, buf);
      if (!ok) co_return raw;
      std::size_t eol = buf.find("\r\n");
      std::string line = buf.substr(0, eol + 2);
      buf.erase(0, eol + 2);
      raw += line;
      std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        for (;;) {
          bool more = co_await need_line(s, buf);
          if (!more) co_return raw;
          eol = buf.find("\r\n");
          std::string tl = buf.substr(0, eol + 2);
          buf.erase(0, eol + 2);
          raw += tl;
          if (tl == "\r\n") co_return raw;
        }
      }
      bool whole = co_await need(s, buf, size + 2);
      if (!whole) co_return raw + buf;
      raw += buf.substr(0, size + 2);
      buf.erase(0, size + 2);
    }
  }
  std::string cl = head_value(head, "Content-Length");
  if (!cl.empty()) {
    std::size_t n = std::stoul(cl);
    bool whole = co_await need(s, buf, n);
    if (!whole) {
      raw = std::move(buf);
      buf.clear();
      co_return raw;
    }
    raw = buf.substr(0, n);
    buf.erase(0, n);
  }
  co_return raw;
}

// Everything until the peer closes.
awaitable<std::string> read_to_close(Sock& s, std::string& buf) {
  for (;;) {
    bool more = co_await fill(s, buf);
    if (!more) break;
  }
  std::string all = std::move(buf);
  buf.clear();
  co_return all;
}

inline awaitable<bool> send(Sock& s, std::string_view bytes) {
  IoOutcome o = co_await s.stream().write_all(std::span<const char>(bytes.data(), bytes.size()));
  co_return !o;
}

// The data of a raw chunked body (trailer section dropped).
inline std::string dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0 || raw.size() < size) return out;
    out.append(raw.substr(0, size));
    raw.remove_prefix(std::min(raw.size(), size + 2));
  }
}

// A head without its Date line, which changes every second.
inline std::string without_date(std::string head) {
  auto i = head.find("\r\nDate: ");
  if (i != std::string::npos) head.erase(i, head.find("\r\n", i + 2) - i);
  return head;
}

inline awaitable<void> pause(std::chrono::milliseconds d) {
  co_await ug::sleep_for(d);
}

// Polls cond every millisecond until it holds or the bound passes.
inline awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds bound = 3000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(1ms);
  }
  co_return true;
}

inline front::Settings quick_front() {
  front::Settings s;
  s.linger = 20ms;
  return s;
}

class Harness {
 public:
  // The scripted upstream: called once per accepted connection, with its
  // index in accept order (0 first).
  using Script = std::function<awaitable<void>(tcp::socket&, int)>;

  explicit Harness(front::Settings fs = quick_front(), upstream::Settings us = {}) {
    char tmpl[] = "/tmp/ug-fwd-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sock_path = dir + "/front.sock";
    // The scripted upstream's listener on an ephemeral loopback port.
    int ufd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ufd, 64) != 0)
      ADD_FAILURE() << "upstream listener";
    socklen_t len = sizeof a;
    ::getsockname(ufd, reinterpret_cast<sockaddr*>(&a), &len);
    up_port = ntohs(a.sin_port);
    up_acceptor_.open(io, ufd);
    us.host = "127.0.0.1";
    us.port = up_port;
    client_ = std::make_unique<upstream::Client>(us);
    auto u = http::parse_url("http://127.0.0.1:" + std::to_string(up_port));
    fwd_ = std::make_unique<Forwarder>(u.url, *client_);
    server_ = std::make_unique<front::Server>(fs, *fwd_);
    int ffd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, sock_path.c_str(), sizeof un.sun_path - 1);
    if (::bind(ffd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 || ::listen(ffd, 64) != 0)
      ADD_FAILURE() << "front listener";
    front_acceptor_.open(io, ffd);
  }

  ~Harness() {
    std::error_code ignored;
    up_acceptor_.close();
    front_acceptor_.close();
    // let connections that are ending finish before their owners go
    auto end = std::chrono::steady_clock::now() + 2s;
    while (server_->live_connections() > 0 && std::chrono::steady_clock::now() < end)
      io.run_for(5ms);
    io.run_for(5ms);
    server_.reset();
    fwd_.reset();
    client_.reset();
    std::filesystem::remove_all(dir, ignored);
  }

  // Runs the scripted upstream, the front server and body until body ends or
  // the bound passes (a failure).
  void run(Script upstream, std::function<awaitable<void>()> body,
           std::chrono::milliseconds bound = 8000ms) {
    script_ = std::move(upstream);
    bool done = false;
    ug::spawn_call(io, accept_upstream());
    ug::spawn_call(io, accept_front());
    ug::spawn_call(io, [&]() -> awaitable<void> {
      co_await body();
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    EXPECT_TRUE(done) << "the test did not finish within its bound";
  }

  // A client connection; bound to `name` inside the temp directory first when
  // given (a named peer has that path as its client address).
  awaitable<Sock> connect(std::string name = {}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (!name.empty()) {
      std::string p = dir + "/" + name;
      std::strncpy(un.sun_path, p.c_str(), sizeof un.sun_path - 1);
      ::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    }
    std::strncpy(un.sun_path, sock_path.c_str(), sizeof un.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) ADD_FAILURE() << "connect";
    co_return Sock(io, fd);
  }

  // One request on a fresh connection; returns everything the client
  // received until the connection closed.
  awaitable<std::string> exchange_to_close(std::string request) {
    auto s = co_await connect();
    co_await send(s, request);
    std::string buf;
    co_return co_await read_to_close(s, buf);
  }

  ug::Loop io;
  std::string dir, sock_path;
  std::uint16_t up_port = 0;
  int upstream_conns = 0;
  upstream::Client& client() { return *client_; }
  front::Server& server() { return *server_; }

 private:
  // Accepts on a listener until it is closed.
  static awaitable<int> accept_one(ug::Stream& l) {
    for (;;) {
      int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) co_return fd;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) co_return -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) l.note_drained();
      IoOutcome w = co_await l.wait_readable(false);
      if (w) co_return -1;
    }
  }

  awaitable<void> accept_upstream() {
    for (;;) {
      int fd = co_await accept_one(up_acceptor_);
      if (fd < 0) co_return;
      int idx = upstream_conns++;
      ug::spawn_call(io, [this, idx, sock = Sock(io, fd)]() mutable -> awaitable<void> {
        Sock mine = std::move(sock);
        co_await script_(mine, idx);
      });
    }
  }

  awaitable<void> accept_front() {
    for (;;) {
      int fd = co_await accept_one(front_acceptor_);
      if (fd < 0) co_return;
      ug::spawn_call(io, server_->serve_connection(io, fd));
    }
  }

  ug::Stream up_acceptor_;
  ug::Stream front_acceptor_;
  std::unique_ptr<upstream::Client> client_;
  std::unique_ptr<Forwarder> fwd_;
  std::unique_ptr<front::Server> server_;
  Script script_;
};

// An upstream that reads one request per turn on a kept connection, records
// its raw head and body, and answers with `answer(head)`.
struct Recorder {
  std::vector<std::string> heads, bodies;
  Harness::Script answering(std::function<std::string(const std::string&)> answer) {
    return [this, answer](tcp::socket& s, int) -> awaitable<void> {
      std::string buf;
      for (;;) {
        std::string head = co_await read_head(s, buf);
        if (head.empty()) co_return;
        std::string body = co_await read_framed_body(s, head, buf);
        heads.push_back(head);
        bodies.push_back(body);
        bool sent = co_await send(s, answer(head));
        if (!sent) co_return;
      }
    };
  }
};

}  // namespace ug::forward::testing
