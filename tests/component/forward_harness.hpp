#pragma once
// The forwarder between a real front server on a temporary Unix socket and
// the real upstream client talking to the scripted upstream
// (support/scripted_upstream.hpp), all on one event loop that the test runs.
// Tests drive raw client bytes in and compare what reaches either end byte
// for byte. Uses front/, upstream/ and forward/; used by the forward_* tests.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "core/socket.hpp"
#include "forward/forwarder.hpp"
#include "front/server.hpp"
#include "http/url.hpp"
#include "support/heads.hpp"
#include "support/scripted_upstream.hpp"
#include "support/sockets.hpp"
#include "support/waits.hpp"
#include "upstream/client.hpp"

namespace ug::forward::testing {

using namespace std::chrono_literals;

// A connected socket of the test on the harness's event loop (client and
// upstream connections alike).
using Sock = testsupport::Peer;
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

using testsupport::head_value;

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

using testsupport::dechunk;
using testsupport::pause;
using testsupport::without_date;

// Polls cond on the loop until it holds or the bound passes.
inline awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds bound = 3000ms) {
  return testsupport::wait_for(std::move(cond), bound);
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

  // `clock`: the loop's manual clock (none: the steady clock). Run by the
  // test's thread, it is a `jumping` one: whenever every party waits, the
  // time moves to the earliest timer, so the time-outs fire in the order and
  // at the instants they fall due, without real time passing. Only for
  // small exchanges: with hundreds of kilobytes on their way to the
  // upstream, the kernel may still hold some back when the loop finds
  // nothing to do, and the time would jump past a time-out meanwhile.
  explicit Harness(front::Settings fs = quick_front(), upstream::Settings us = {}, ManualClock* clock = nullptr)
      : io(clock) {
    dir = tmp_.path();
    if (dir.empty()) ADD_FAILURE() << "mkdtemp";
    sock_path = dir + "/front.sock";
    upstream_ = std::make_unique<testsupport::ScriptedUpstream>(io, [this](Sock& s, int idx) {
      ++upstream_conns;
      return script_(s, idx);
    });
    up_port = upstream_->port();
    if (up_port == 0) ADD_FAILURE() << "upstream listener";
    us.host = "127.0.0.1";
    us.port = up_port;
    client_ = std::make_unique<upstream::Client>(us);
    auto u = http::parse_url("http://127.0.0.1:" + std::to_string(up_port));
    fwd_ = std::make_unique<Forwarder>(u.url, *client_);
    server_ = std::make_unique<front::Server>(fs, *fwd_);
    int ffd = testsupport::unix_listener(sock_path, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (ffd < 0) ADD_FAILURE() << "front listener";
    front_acceptor_.open(io, ffd);
  }

  ~Harness() {
    upstream_->stop_accepting();
    front_acceptor_.close();
    // let connections that are ending finish before their owners go
    auto end = std::chrono::steady_clock::now() + 2s;
    while (server_->live_connections() > 0 && std::chrono::steady_clock::now() < end)
      io.run_for(5ms);
    io.run_for(5ms);
    server_.reset();
    fwd_.reset();
    client_.reset();
    upstream_.reset();
  }

  // Runs the scripted upstream, the front server and body until body ends or
  // the bound passes (a failure).
  void run(Script upstream, std::function<awaitable<void>()> body,
           std::chrono::milliseconds bound = 8000ms) {
    script_ = std::move(upstream);
    bool done = false;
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
    int fd = testsupport::unix_connect(sock_path, name.empty() ? name : dir + "/" + name,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "connect";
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

 private:
  testsupport::TempDir tmp_{"ug-fwd-"};  // the last to go

 public:
  ug::Loop io;  // on the test's clock, if it gave one
  std::string dir, sock_path;
  std::uint16_t up_port = 0;
  int upstream_conns = 0;
  upstream::Client& client() { return *client_; }
  front::Server& server() { return *server_; }

 private:
  awaitable<void> accept_front() {
    for (;;) {
      int fd = co_await accept_one(front_acceptor_);
      if (fd < 0) co_return;
      ug::spawn_call(io, server_->serve_connection(io, fd));
    }
  }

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

  std::unique_ptr<testsupport::ScriptedUpstream> upstream_;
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
