#pragma once
// The upstream client against the scripted upstream, with bounded waits:
// requests, whole answers fetched, worker loops on threads, a cancel raised
// later, a request body in pieces. Uses upstream/ and core/; used by the
// upstream_* tests.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loop.hpp"
#include "support/closed_port.hpp"
#include "support/gzip.hpp"
#include "support/scripted_upstream.hpp"
#include "support/stderr_capture.hpp"
#include "upstream/client.hpp"

namespace upt {

using namespace std::chrono_literals;

// The scripted upstream: each accepted connection is served by a script, a
// task on a loop (support/scripted_upstream.hpp). Built without a loop, it
// serves on a thread of its own, as the client's loops run apart from it.
using testsupport::Peer;
using ScriptServer = testsupport::ScriptedUpstream;
using Script = ScriptServer::Script;

// Descriptors this process holds now, for leak checks.
inline int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

using testsupport::gzip;

inline std::string kOk0 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Answers every request on a connection with `answer` until the client goes.
inline Script keep_answering(std::string answer = kOk0) {
  return [answer](Peer& p, int) -> ug::awaitable<void> {
    for (;;) {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.send(answer);
    }
  };
}

inline ug::upstream::Settings settings_for(std::uint16_t port) {
  ug::upstream::Settings s;
  s.port = port;
  return s;
}

using testsupport::closed_port;

inline ug::upstream::Request get_request(std::string method = "GET") {
  ug::upstream::Request r;
  r.method = std::move(method);
  r.target.scheme = "http";
  r.target.host = "127.0.0.1:8080";
  r.target.path = "/";
  r.host = "example.com";
  return r;
}

// The answer and its whole body.
struct Fetched {
  std::unique_ptr<ug::upstream::Response> resp;
  ug::Error err;       // of the exchange
  std::string body;
  ug::Error body_err;  // of the body reading
  std::atomic<bool> done{false};  // polled from other threads

  Fetched() = default;
  Fetched(Fetched&& o) noexcept
      : resp(std::move(o.resp)), err(std::move(o.err)), body(std::move(o.body)), body_err(std::move(o.body_err)),
        done(o.done.load()) {}
  Fetched& operator=(Fetched&& o) noexcept {
    resp = std::move(o.resp);
    err = std::move(o.err);
    body = std::move(o.body);
    body_err = std::move(o.body_err);
    done = o.done.load();
    return *this;
  }
};

// With drop set, the answer is released here, on the caller's worker.
inline ug::awaitable<void> fetch_into(ug::upstream::Client& c, ug::upstream::Request& r, Fetched& out,
                                      bool read_body = true, bool drop = false) {
  auto [resp, err] = co_await c.round_trip(r);
  out.err = std::move(err);
  out.resp = std::move(resp);
  if (out.resp && read_body) {
    char buf[32768];
    while (true) {
      auto rr = co_await out.resp->body->read(buf);
      out.body.append(buf, rr.n);
      if (rr.err) {
        out.body_err = rr.err;
        break;
      }
      if (rr.end) break;
    }
    out.resp->body->close();
  }
  if (drop) out.resp.reset();
  out.done = true;
}

// Runs the event loop until pred() holds, at most `limit` of real time.
// pred() is looked at after every turn (so on a jumping manual clock the
// time moves no further than what pred() waits for needs), and at least
// every 5 ms (for what other threads set).
template <class Pred>
bool run_until(ug::Loop& io, Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  const std::function<bool()> holds = [&] { return static_cast<bool>(pred()); };
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)io.run_until(holds, 5ms);
  }
  return true;
}

inline Fetched fetch(ug::Loop& io, ug::upstream::Client& c, ug::upstream::Request& r) {
  Fetched f;
  io.spawn(fetch_into(c, r, f));
  run_until(io, [&] { return f.done.load(); });
  return f;
}

// Starts the task a callable makes on a loop that runs on another thread.
template <class F>
void spawn_on(ug::Loop& l, F f) {
  l.post([&l, f]() mutable { ug::spawn_call(l, std::move(f)); });
}

// Event loops on threads of their own, stopped and joined at the end.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<ug::Loop>());
    for (auto& l : loops_) threads_.emplace_back([p = l.get()] { p->run(); });
  }
  ~Workers() { stop(); }
  ug::Loop& operator[](std::size_t i) { return *loops_[i]; }
  void stop() {
    for (auto& l : loops_) l->stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::vector<std::unique_ptr<ug::Loop>> loops_;
  std::vector<std::thread> threads_;
};

// Raises `c` after `d` unless disarmed first (a task of the loop it runs on).
class RaiseAfter {
 public:
  RaiseAfter(ug::Loop& l, ug::Cancel& c, std::chrono::microseconds d) : st_(std::make_shared<State>()) {
    st_->c = &c;
    ug::spawn_call(l, [st = st_, d]() -> ug::awaitable<void> {
      co_await ug::sleep_for(d);
      if (st->armed) st->c->raise();
    });
  }
  ~RaiseAfter() { disarm(); }
  void disarm() { st_->armed = false; }

 private:
  struct State {
    ug::Cancel* c = nullptr;
    bool armed = true;
  };
  std::shared_ptr<State> st_;
};

// A request body from fixed pieces; before piece i (i > 0) it waits until
// gate(i) holds (bounded), so a test can check pieces arrive one by one.
class PiecesBody final : public ug::Reader {
 public:
  explicit PiecesBody(std::vector<std::string> pieces, std::function<bool(std::size_t)> gate = {})
      : pieces_(std::move(pieces)), gate_(std::move(gate)) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    if (i_ >= pieces_.size()) co_return ug::ReadResult{0, true, {}};
    if (i_ > 0 && gate_) {
      auto until = std::chrono::steady_clock::now() + 3s;
      while (!gate_(i_) && std::chrono::steady_clock::now() < until) co_await ug::sleep_for(1ms);
      if (!gate_(i_)) gate_failed = true;
    }
    const std::string& p = pieces_[i_];
    std::size_t n = std::min(buf.size(), p.size() - off_);
    std::copy_n(p.data() + off_, n, buf.data());
    off_ += n;
    if (off_ == p.size()) {
      ++i_;
      off_ = 0;
    }
    co_return ug::ReadResult{n, i_ == pieces_.size(), {}};
  }
  void close() override { closed = true; }
  bool closed = false;
  bool gate_failed = false;

 private:
  std::vector<std::string> pieces_;
  std::function<bool(std::size_t)> gate_;
  std::size_t i_ = 0, off_ = 0;
};

// Standard error capture, shared by all C++ tests.
using testsupport::StderrCapture;

}  // namespace upt
