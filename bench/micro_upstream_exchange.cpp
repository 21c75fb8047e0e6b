// Whole exchanges over loopback TCP with a warm pooled connection: on one
// worker, and alternating between two workers so that every exchange takes
// the connection from the other worker (the descriptor moves each time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


#include "core/loop.hpp"
#include "upstream/client.hpp"

namespace {

// A keep-alive upstream that answers every request head with a short body.
class Upstream {
 public:
  // The address is left with port 0, so the kernel picks a free port and getsockname reads it back
  // for port(). The socket listens before the thread starts, so a client that connects early waits
  // in the backlog instead of being refused.
  Upstream() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (true) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        conns_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  // The shutdown wakes the blocked accept. The accepting thread is joined first, because it alone
  // adds to conns_. Each connection thread ends only when its peer closes or the connection fails,
  // so clients must be gone before this runs, or the joins wait for ever.
  ~Upstream() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    th_.join();
    for (auto& t : conns_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
    std::string buf;
    char tmp[8192];
    while (true) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t end;
      // One recv may bring part of a head or several heads: the rest stays in buf, and each blank
      // line gets one answer. Requests must have no body, as its bytes would count as the start of
      // the next head.
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
  int lfd_ = -1;
  std::uint16_t port_ = 0;
  std::thread th_;
  std::vector<std::thread> conns_;
};

ug::upstream::Request request() {
  ug::upstream::Request r;
  r.target.scheme = "http";
  r.target.host = "127.0.0.1:8080";
  r.target.path = "/";
  r.host = "bench.local";
  r.header.add("User-Agent", "");
  r.header.add("Accept-Encoding", "identity");
  return r;
}

// Reads the answer to its end, since an HTTP/1.1 connection can serve another request only after
// that.
ug::awaitable<bool> exchange(ug::upstream::Client& c, ug::upstream::Request& r) {
  auto [resp, err] = co_await c.round_trip(r);
  if (err) co_return false;
  char buf[64];
  while (true) {
    auto rr = co_await resp->body->read(buf);
    if (rr.err) co_return false;
    if (rr.end) break;
  }
  co_return true;
}

void BM_ExchangeSameWorker(benchmark::State& state) {
  Upstream up;
  ug::upstream::Settings s;
  s.port = up.port();
  ug::Loop io;
  {
    ug::upstream::Client client(s);
    auto r = request();
    bool ok = true, done = false;
    ug::spawn_call(
        io,
        [&]() -> ug::awaitable<void> {
          // The exchange stands before the &&, so it runs on every pass even after a failure,
          // while ok stays false once it has been.
          for (auto _ : state) ok = (co_await exchange(client, r)) && ok;
          done = true;
        });
    io.run_until([&] { return done; });
    if (!ok) state.SkipWithError("exchange failed");
  }

  // The client is gone by now; this lets work still queued on the loop run before up joins its
  // connection threads.
  io.run_for(std::chrono::milliseconds(10));
}
BENCHMARK(BM_ExchangeSameWorker)->UseRealTime();

void BM_ExchangeAlternatingWorkers(benchmark::State& state) {
  Upstream up;
  ug::upstream::Settings s;
  s.port = up.port();
  ug::Loop a, b;
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  {
    ug::upstream::Client client(s);
    auto r = request();
    // Either worker may set this while the main thread polls it. The plain ok is read only after
    // done is seen as true, which makes its last value visible.
    std::atomic<bool> done{false};
    bool ok = true;
    // Continues a task on another loop.
    struct Hop {
      ug::Loop* to;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        // The task copies the loop pointer and the handle: once posted, the other thread may
        // resume the coroutine and end this Hop, so it must not be reached through this.
        to->post([t = to, h] { t->schedule(h); });
      }
      void await_resume() noexcept {}
    };
    // Posted, so that the first exchange runs on a's thread, as on_a assumes.
    a.post([&] {
      ug::spawn_call(
        a,
        [&]() -> ug::awaitable<void> {
          bool on_a = true;
          for (auto _ : state) {
            ok = (co_await exchange(client, r)) && ok;
            // Continue on the other worker: the next exchange finds the
            // connection homed on the worker just left.
            co_await Hop{on_a ? &b : &a};
            on_a = !on_a;
          }
          done = true;
        });
    });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ok) state.SkipWithError("exchange failed");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  a.stop();
  b.stop();
  ta.join();
  tb.join();
}
// The main thread only sleeps while the workers run, so its CPU time says nothing about the cost;
// wall time does.
BENCHMARK(BM_ExchangeAlternatingWorkers)->UseRealTime();

}  // namespace
