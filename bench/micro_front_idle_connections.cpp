// Memory an idle keep-alive connection costs: N clients each finish one
// request and then wait; the growth of the resident set, divided by N, is
// reported as bytes per idle connection (the client ends of the socket
// pairs cost the kernel, not this process). The mid-head case: N clients
// each send the start of a head, then a byte every 100 ms, and never finish
// it; the growth is reported per waiting connection. Its second argument 1
// has every such client finish one request first, so the slow head follows
// an idle wait on a kept connection (its resident-set figure is low when
// the memory an earlier case freed is taken again; the heap figure holds).
// What lives as long as a connection is not the heap's but the dense slots'
// of the worker's spares (mapped runs of their own): the dense figure is the
// growth of those runs, per connection.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "core/dense_slots.hpp"
#include "core/loop.hpp"
#include "front/server.hpp"

namespace {

struct NoContent : ug::front::Handler {
  ug::awaitable<void> serve(ug::front::ResponseWriter& w, ug::front::IncomingRequest&) override {
    w.write_header(204);
    co_return;
  }
};

// Holds every request until `wave` of them have come, then answers them
// all: so many requests are under way at once.
struct WaveHandler : ug::front::Handler {
  std::atomic<std::size_t> wave{1};
  std::vector<std::coroutine_handle<>> held;  // loop thread only
  struct Hold {
    WaveHandler* h;
    bool await_ready() {
      if (h->held.size() + 1 < h->wave.load()) return false;
      for (auto c : h->held) ug::Loop::current()->schedule(c);
      h->held.clear();
      return true;
    }
    void await_suspend(std::coroutine_handle<> c) { h->held.push_back(c); }
    void await_resume() {}
  };
  ug::awaitable<void> serve(ug::front::ResponseWriter& w, ug::front::IncomingRequest&) override {
    co_await Hold{this};
    w.write_header(204);
  }
};

long rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// The growth of the resident set and of the heap from the moment it was
// made, per connection.
struct Growth {
  long rss = rss_bytes();
  std::size_t heap = mallinfo2().uordblks;
  std::size_t runs = ug::DenseSlots::mapped();
  void per(int n, double& rss_each, double& heap_each) const {
    rss_each = static_cast<double>(rss_bytes() - rss) / n;
    heap_each = static_cast<double>(static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heap)) / n;
  }
  double dense_each(int n) const {
    const auto grown = static_cast<long>(ug::DenseSlots::mapped()) - static_cast<long>(runs);
    return static_cast<double>(grown * static_cast<long>(ug::DenseSlots::kRunBytes)) / n;
  }
};

// Closes the clients' ends and waits (bounded) until the server has let go
// of every connection.
void close_all(const std::vector<int>& clients, const ug::front::Server& server) {
  for (int fd : clients) ::close(fd);
  for (int i = 0; i < 500 && server.live_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A connected pair: the client's end, and the server's end made
// non-blocking for the front server.
bool client_pair(int& client, int& server_end) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  client = sv[0];
  server_end = sv[1];
  return true;
}

// Whether all of s went out at once.
bool send_text(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

bool read_answer(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void BM_IdleKeepAliveConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  NoContent handler;
  ug::front::Server server(ug::front::Settings{}, handler);
  ug::Loop io;
  std::thread worker([&] { io.run(); });
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  double per_conn = 0, heap_per_conn = 0, dense_per_conn = 0;
  for (auto _ : state) {
    // One round first, so pools and caches exist before measuring.
    std::vector<int> clients;
    auto open_round = [&](int count) {
      for (int i = 0; i < count; ++i) {
        int c, se;
        if (!client_pair(c, se)) {
          state.SkipWithError("socketpair");
          return;
        }
        server.serve(io, se);
        clients.push_back(c);
        if (!send_text(c, req) || !read_answer(c)) {
          state.SkipWithError("request failed");
          return;
        }
      }
    };
    open_round(64);
    Growth growth;
    open_round(n);
    // Let the server reach its idle wait on every connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    growth.per(n, per_conn, heap_per_conn);
    dense_per_conn = growth.dense_each(n);
    close_all(clients, server);
  }
  state.counters["rss_bytes_per_idle_conn"] = per_conn;
  state.counters["heap_bytes_per_idle_conn"] = heap_per_conn;
  state.counters["dense_bytes_per_idle_conn"] = dense_per_conn;
  io.stop();
  worker.join();
}
BENCHMARK(BM_IdleKeepAliveConnection)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same after bursts: N clients come in waves of W, and every client of
// a wave sends its first request before any answer is read, so W requests
// are under way at once. What the wave took must go back once its requests
// are done: the per-connection figure is to stay near the one-at-a-time one.
void BM_IdleAfterBurst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int wave = static_cast<int>(state.range(1));
  WaveHandler handler;
  ug::front::Server server(ug::front::Settings{}, handler);
  ug::Loop io;
  std::thread worker([&] { io.run(); });
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  double per_conn = 0, heap_per_conn = 0, dense_per_conn = 0;
  for (auto _ : state) {
    std::vector<int> clients;
    auto open_waves = [&](int count, int at_once) -> bool {
      std::vector<int> ends;
      for (int done = 0; done < count; done += at_once) {
        const int k = std::min(at_once, count - done);
        const std::size_t first = clients.size();
        handler.wave = static_cast<std::size_t>(k);
        ends.clear();
        for (int i = 0; i < k; ++i) {
          int c, se;
          if (!client_pair(c, se)) return false;
          clients.push_back(c);
          ends.push_back(se);
          if (!send_text(c, req)) return false;
        }
        // Handed over only now, so the wave's requests all wait at once.
        for (int fd : ends) server.serve(io, fd);
        for (std::size_t i = first; i < clients.size(); ++i)
          if (!read_answer(clients[i])) return false;
      }
      return true;
    };
    // One round first, so pools and caches exist before measuring.
    if (!open_waves(64, 64)) {
      state.SkipWithError("warm-up request failed");
      break;
    }
    Growth growth;
    if (!open_waves(n, wave)) {
      state.SkipWithError("socketpair or request failed");
      break;
    }
    // Let the server reach its idle wait on every connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    growth.per(n, per_conn, heap_per_conn);
    dense_per_conn = growth.dense_each(n);
    close_all(clients, server);
  }
  state.counters["rss_bytes_per_idle_conn"] = per_conn;
  state.counters["heap_bytes_per_idle_conn"] = heap_per_conn;
  state.counters["dense_bytes_per_idle_conn"] = dense_per_conn;
  io.stop();
  worker.join();
}
BENCHMARK(BM_IdleAfterBurst)->Args({8000, 50})->Args({8000, 2000})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MidHeadConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool after_request = state.range(1) != 0;
  NoContent handler;
  ug::front::Server server(ug::front::Settings{}, handler);
  ug::Loop io;
  std::thread worker([&] { io.run(); });
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string part = "GET /mid-head HTTP/1.1\r\nHost: h\r\nX-Slow: ";
  double per_conn = 0, heap_per_conn = 0, dense_per_conn = 0;
  for (auto _ : state) {
    std::vector<int> clients;
    auto connect_one = [&]() -> int {
      int c, se;
      if (!client_pair(c, se)) return -1;
      server.serve(io, se);
      clients.push_back(c);
      return c;
    };
    // One finished request per warm-up connection, so pools and caches
    // exist before measuring.
    for (int i = 0; i < 64; ++i) {
      int fd = connect_one();
      if (fd < 0 || !send_text(fd, req) || !read_answer(fd)) {
        state.SkipWithError("warm-up request failed");
        break;
      }
    }
    Growth growth;
    std::vector<int> slow;
    for (int i = 0; i < n; ++i) {
      int fd = connect_one();
      if (fd >= 0 && after_request &&
          (!send_text(fd, req) || !read_answer(fd))) {
        state.SkipWithError("first request failed");
        break;
      }
      if (fd < 0 || !send_text(fd, part)) {
        state.SkipWithError("socketpair or send");
        break;
      }
      slow.push_back(fd);
    }
    // A byte every 100 ms on every connection, for a while.
    for (int round = 0; round < 5; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int fd : slow) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    growth.per(n, per_conn, heap_per_conn);
    dense_per_conn = growth.dense_each(n);
    close_all(clients, server);
  }
  state.counters["rss_bytes_per_mid_head_conn"] = per_conn;
  state.counters["heap_bytes_per_mid_head_conn"] = heap_per_conn;
  state.counters["dense_bytes_per_mid_head_conn"] = dense_per_conn;
  io.stop();
  worker.join();
}
BENCHMARK(BM_MidHeadConnection)->Args({2000, 0})->Args({2000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
