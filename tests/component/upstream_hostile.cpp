// Hostile answers and hostile timing: mutated and cut variants of
// well-formed answers (framing, chunks, trailers, interim answers, gzip
// bodies) against one client, so broken connections are mixed with reused
// ones, and cancellation at random moments, also across workers. Every
// exchange ends, the process survives, and no descriptor stays behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>

#include <random>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

std::vector<std::string> seeds() {
  std::string z = gzip("some text that compresses, some text that compresses");
  char size[32];
  std::snprintf(size, sizeof size, "%zx", z.size());
  return {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A\r\n\r\n3\r\nabc\r\n0\r\nX-A: 1\r\n\r\n",
      "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z,
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
          z + "\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\nuntil close",
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char kBytes[] = "\r\n :;,0fF-+\x1f\x8b\x08\x00\xff";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s[at] = kBytes[rng() % (sizeof kBytes - 1)];
        break;
      case 2:
        s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
        break;
      case 3:
        s.erase(at, 1 + rng() % 4);
        break;
      default:
        s.resize(at);  // cut short
        break;
    }
  }
  return s;
}

TEST(Hostile, MutatedAnswersNeverCrashHangOrLeak) {
  const int kRounds = 150;
  std::mt19937 rng(12345);
  auto base = seeds();
  std::vector<std::string> answers;
  for (int i = 0; i < kRounds; ++i) {
    const std::string& seed = base[static_cast<std::size_t>(i) % base.size()];
    answers.push_back(i % 7 == 0 ? seed : mutate(seed, rng));
  }
  std::atomic<std::size_t> next{0};
  const int fds_before = open_fds();
  {
    ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
      // One answer per request; a connection the client keeps is used again,
      // one it has given up on ends after a short wait.
      for (;;) {
        std::string head = co_await p.read_head(150ms);
        if (head.empty()) co_return;
        std::size_t i = next.fetch_add(1);
        co_await p.send(answers[i % answers.size()]);
      }
    });
    ug::Loop io;
    auto client = std::make_unique<Client>(settings_for(server.port()));
    for (int i = 0; i < kRounds; ++i) {
      Request r = get_request();
      if (i % 2) r.header.add("Accept-Encoding", "identity");
      Fetched f = fetch(io, *client, r);
      ASSERT_TRUE(f.done) << "round " << i << " never ended";
      EXPECT_LE(client->idle_count(), 2u);
    }
    // Idle connections are closed on their worker, by jobs the client posts.
    client.reset();
    run_until(io, [] { return false; }, 50ms);
  }
  // Descriptors of the server threads and the client are all gone.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (open_fds() > fds_before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace

namespace {

// Cancellation at random moments of exchanges that upload, wait for a slow
// head, read a slow body or wait for 100-continue: every exchange ends
// promptly with an answer or "context canceled", a body read after the
// signal fails with "context canceled" once it needs more bytes, the pool
// keeps only live connections, and no descriptor stays behind.
TEST(Hostile, CancelAtRandomMomentsLeaksNothing) {
  const int kRounds = 120;
  std::mt19937 rng(777);
  const int fds_before = open_fds();
  {
    ScriptServer server([](Peer& p) -> ug::awaitable<void> {
      while (true) {
        std::string head = co_await p.read_head(300ms);
        if (head.empty()) co_return;
        if (head.find("Content-Length: 6") != std::string::npos &&
            head.find("100-continue") == std::string::npos)
          co_await p.read_n(6, 300ms);
        co_await ug::sleep_for(std::chrono::milliseconds(head.size() % 7));
        co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd");
        co_await ug::sleep_for(std::chrono::milliseconds(head.size() % 5));
        co_await p.send("efgh");
      }
    });
    ug::Loop io;
    auto client = std::make_unique<Client>(settings_for(server.port()));
    for (int i = 0; i < kRounds; ++i) {
      ug::Cancel cancel;
      PiecesBody body({"abc", "def"});
      Request r = get_request(i % 3 ? "GET" : "POST");
      r.header.add("X-Round", std::to_string(i));
      if (i % 3 == 0) {
        r.body = &body;
        r.content_length = 6;
        if (i % 2) r.header.add("Expect", "100-continue");
      }
      r.cancel = &cancel;
      Fetched f;
      ug::spawn_call(io, fetch_into(*client, r, f));
      RaiseAfter t(io, cancel, std::chrono::microseconds(rng() % 12000));
      ASSERT_TRUE(run_until(io, [&] { return f.done.load(); }, 3000ms)) << "round " << i;
      if (f.err) {
        EXPECT_EQ(f.err.text, "context canceled") << "round " << i;
      } else if (f.body_err) {
        EXPECT_EQ(f.body_err.text, "context canceled") << "round " << i;
      } else {
        EXPECT_EQ(f.body, "abcdefgh") << "round " << i;
      }
      EXPECT_LE(client->idle_count(), 2u);
      t.disarm();
      run_until(io, [] { return false; }, 1ms);
    }
    client.reset();
    run_until(io, [] { return false; }, 50ms);
  }
  auto until = std::chrono::steady_clock::now() + 3s;
  while (open_fds() > fds_before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace

namespace {

// The same from three workers sharing one client, so connections move
// between workers and waiting requests are served across them while
// signals are raised (each on its request's own worker).
TEST(Hostile, CancelAcrossWorkersLeaksNothing) {
  ScriptServer server([](Peer& p) -> ug::awaitable<void> {
    while (true) {
      std::string head = co_await p.read_head(500ms);
      if (head.empty()) co_return;
      co_await ug::sleep_for(std::chrono::milliseconds(head.size() % 4));
      co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
      co_await ug::sleep_for(std::chrono::milliseconds(head.size() % 3));
      co_await p.send("cd");
    }
  });
  const int fds_before = open_fds();
  constexpr int kWorkers = 3, kTasks = 9, kPer = 30;
  auto ios = std::make_unique<Workers>(kWorkers);
  std::atomic<int> done{0}, bad{0};
  std::mutex mu;
  std::string first_bad;
  {
    Client client(settings_for(server.port()));
    for (int t = 0; t < kTasks; ++t) {
      spawn_on(
          (*ios)[t % kWorkers],
          [&, t]() -> ug::awaitable<void> {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
            for (int k = 0; k < kPer; ++k) {
              ug::Cancel cancel;
              Request r = get_request();
              r.header.add("X-Pad", std::string(static_cast<std::size_t>(k % 5), 'p'));
              r.cancel = &cancel;
              RaiseAfter timer(*ug::Loop::current(), cancel, std::chrono::microseconds(rng() % 6000));
              Fetched f;
              co_await fetch_into(client, r, f, true, false);
              timer.disarm();
              bool ok = f.err ? f.err.text == "context canceled"
                              : (f.body_err ? f.body_err.text == "context canceled" : f.body == "abcd");
              if (!ok) {
                ++bad;
                std::lock_guard lk(mu);
                if (first_bad.empty()) first_bad = f.err.text + "|" + f.body_err.text + "|" + f.body;
              }
            }
            ++done;
          });
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (done < kTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(done.load(), kTasks);
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_LE(client.idle_count(), 2u);
  }
  // Closing the idle connections is posted to their workers.
  std::this_thread::sleep_for(50ms);
  ios->stop();
  ios.reset();
  auto until = std::chrono::steady_clock::now() + 3s;
  while (open_fds() > fds_before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_fds(), fds_before);
}

}  // namespace
