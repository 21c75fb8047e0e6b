// Connection reuse, the idle pool's limits and its watch over idle
// connections, and connections moving between workers.
#include <gtest/gtest.h>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

TEST(Pool, SequentialRequestsShareOneConnection) {
  ScriptServer server(keep_answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ug::Loop io;
  Client client(settings_for(server.port()));
  for (int i = 0; i < 3; ++i) {
    Request r = get_request();
    Fetched f = fetch(io, client, r);
    ASSERT_FALSE(f.err) << f.err.text;
    EXPECT_EQ(f.body, "ok");
    // The read that ended the body already put the connection back.
    EXPECT_EQ(client.idle_count(), 1u);
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Pool, FiveConcurrentLeaveTwoIdle) {
  std::atomic<int> heads{0}, closed{0};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    ++heads;
    // Hold every answer until all five requests are in, so five
    // connections are needed.
    for (int i = 0; i < 300 && heads < 5; ++i) co_await ug::sleep_for(10ms);
    co_await p.send(kOk0);
    bool gone = co_await p.wait_closed(3000ms);
    if (gone) ++closed;
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  std::vector<Request> reqs(5, get_request());
  std::vector<Fetched> got(5);
  for (int i = 0; i < 5; ++i) ug::spawn_call(io, fetch_into(client, reqs[i], got[i]));
  ASSERT_TRUE(run_until(io, [&] { return std::all_of(got.begin(), got.end(), [](auto& f) { return f.done.load(); }); }));
  for (auto& f : got) EXPECT_FALSE(f.err) << f.err.text;
  EXPECT_EQ(server.accepted(), 5);
  EXPECT_EQ(client.idle_count(), 2u);
  EXPECT_TRUE(run_until(io, [&] { return closed == 3; }));
}

TEST(Pool, IdleConnectionClosedByUpstreamIsDropped) {
  ScriptServer server([](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send(kOk0);
    co_await ug::sleep_for(30ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Request r = get_request();
  ASSERT_FALSE(fetch(io, client, r).err);
  EXPECT_TRUE(run_until(io, [&] { return client.idle_count() == 0; }));
  Request r2 = get_request();
  Fetched f = fetch(io, client, r2);
  EXPECT_FALSE(f.err) << f.err.text;
  EXPECT_EQ(server.accepted(), 2);
}

// Moves a manual clock of a loop run by this thread, and lets the loop
// run the timers that fell due.
void pass(ug::Loop& io, ug::ManualClock& clock, std::chrono::milliseconds d) {
  clock.advance(d);
  for (int i = 0; i < 3; ++i) io.turn(0ms);
}

TEST(Pool, IdleTimeoutClosesConnection) {
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send(kOk0);
    closed = co_await p.wait_closed(3000ms);
  });
  ug::ManualClock clock;
  ug::Loop io(&clock);
  auto s = settings_for(server.port());
  s.idle_conn_timeout = 100ms;
  Client client(s);
  Request r = get_request();
  ASSERT_FALSE(fetch(io, client, r).err);
  EXPECT_EQ(client.idle_count(), 1u);
  pass(io, clock, 99ms);
  EXPECT_EQ(client.idle_count(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
  EXPECT_EQ(client.idle_count(), 0u);
}

// The idle time counts from the latest return: a connection taken and
// returned again outlives the deadline of its first idle spell.
TEST(Pool, IdleTimeoutCountsFromTheLatestReturn) {
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.send(kOk0);
    }
    closed = co_await p.wait_closed(3000ms);
  });
  ug::ManualClock clock;
  ug::Loop io(&clock);
  auto s = settings_for(server.port());
  s.idle_conn_timeout = 300ms;
  Client client(s);
  Request r = get_request();
  ASSERT_FALSE(fetch(io, client, r).err);
  pass(io, clock, 150ms);
  Request r2 = get_request();
  ASSERT_FALSE(fetch(io, client, r2).err);
  EXPECT_EQ(server.accepted(), 1);
  // Past the first spell's deadline, a moment short of the second's.
  pass(io, clock, 299ms);
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(client.idle_count(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
  EXPECT_EQ(client.idle_count(), 0u);
}

// Bytes on an idle connection: a 408 notice is dropped silently, anything
// else is logged as an unsolicited response; both close the connection.
TEST(Pool, BytesOnIdleConnection) {
  struct Case {
    std::string bytes;
    std::string log;  // expected line part; empty: no line
  } cases[] = {
      {"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", ""},
      {"HELLO\n\x01", "Unsolicited response received on idle HTTP channel starting with \"HELLO\\n\\x01\"; err=<nil>"},
  };
  for (auto& c : cases) {
    std::atomic<bool> closed{false};
    std::string bytes = c.bytes;
    ScriptServer server([&, bytes](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.send(kOk0);
      co_await ug::sleep_for(30ms);
      co_await p.send(bytes);
      closed = co_await p.wait_closed(3000ms);
    });
    StderrCapture cap;
    {
      ug::Loop io;
      Client client(settings_for(server.port()));
      Request r = get_request();
      ASSERT_FALSE(fetch(io, client, r).err);
      EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
      EXPECT_EQ(client.idle_count(), 0u);
    }
    std::string log = cap.text();
    cap.restore();
    if (c.log.empty()) {
      EXPECT_EQ(log.find("Unsolicited"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

// Extra bytes behind a complete answer are the same thing: they never
// reach the next request.
TEST(Pool, BytesBehindAnAnswerAreUnsolicited) {
  ScriptServer server(keep_answering(kOk0 + "JUNK"));
  StderrCapture cap;
  ug::Loop io;
  Client client(settings_for(server.port()));
  for (int i = 0; i < 2; ++i) {
    Request r = get_request();
    Fetched f = fetch(io, client, r);
    EXPECT_FALSE(f.err) << f.err.text;
  }
  EXPECT_EQ(server.accepted(), 2);
  std::string log = cap.text();
  cap.restore();
  EXPECT_NE(log.find("starting with \"JUNK\"; err=<nil>"), std::string::npos) << log;
}

// A request that finds no idle connection dials at once, but takes a
// connection returned meanwhile: here its own dial cannot complete (the
// listener's queue is full), so only the returned connection can serve it.
TEST(Pool, WaitingRequestTakesAReturnedConnection) {
  std::atomic<bool> first_head{false}, release_first{false};
  std::atomic<int> served_on_a{0};
  std::vector<int> fillers;
  // Accepts one connection only, with no room in the listener's queue.
  ScriptServer upstream(
      [&](Peer& p) -> ug::awaitable<void> {
        std::string head = co_await p.read_head();
        if (head.empty()) co_return;
        first_head = true;
        for (int i = 0; i < 300 && !release_first; ++i) co_await ug::sleep_for(5ms);
        co_await p.send(kOk0);
        ++served_on_a;
        head = co_await p.read_head();
        if (head.empty()) co_return;
        co_await p.send(kOk0);
        ++served_on_a;
        co_await p.wait_closed(3000ms);  // kept until the client closes it
      },
      0, 1);
  std::uint16_t port = upstream.port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);

  ug::Loop io;
  auto s = settings_for(port);
  s.dial_timeout = 400ms;
  Client client(s);
  Request r1 = get_request(), r2 = get_request();
  Fetched f1, f2;
  ug::spawn_call(io, fetch_into(client, r1, f1));
  ASSERT_TRUE(run_until(io, [&] { return first_head.load(); }));
  // Fill the listener's queue so that new connection attempts go unanswered.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  ug::spawn_call(io, fetch_into(client, r2, f2));
  run_until(io, [] { return false; }, 30ms);
  EXPECT_FALSE(f2.done.load());
  release_first = true;
  ASSERT_TRUE(run_until(io, [&] { return f1.done.load() && f2.done.load(); }, 3000ms));
  EXPECT_FALSE(f1.err) << f1.err.text;
  EXPECT_FALSE(f2.err) << f2.err.text;
  // The upstream counts an answer once it has sent it, on its own thread.
  EXPECT_TRUE(run_until(io, [&] { return served_on_a.load() == 2; }, 1000ms)) << served_on_a.load();
  // The request's own dial runs out later; its failure reaches nobody.
  run_until(io, [] { return false; }, 500ms);
  EXPECT_EQ(client.idle_count(), 1u);
  for (int fd : fillers) ::close(fd);
}

// Requests from coroutines on several workers share the pool: a connection
// returned on one worker serves the next request on another.
TEST(Pool, ConnectionsMoveBetweenWorkers) {
  ScriptServer server(keep_answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  constexpr int kWorkers = 3;
  Workers ios(kWorkers);
  {
    Client client(settings_for(server.port()));
    // One after another, each on the next worker: one connection serves all.
    for (int i = 0; i < 6; ++i) {
      Request r = get_request();
      Fetched f;
      // The answer is dropped on its worker, where its connection lives.
      spawn_on(
          ios[i % kWorkers],
          [&]() -> ug::awaitable<void> {
            co_await fetch_into(client, r, f, true, true);
          });
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!f.done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(f.done);
      ASSERT_FALSE(f.err) << f.err.text;
      EXPECT_EQ(f.body, "hello");
    }
    EXPECT_EQ(server.accepted(), 1);

    // Many at once from every worker.
    constexpr int kPer = 20;
    std::vector<Request> reqs(kWorkers * 4, get_request());
    std::vector<Fetched> got(kWorkers * 4 * kPer);
    std::atomic<int> done{0};
    for (int w = 0; w < kWorkers * 4; ++w) {
      spawn_on(
          ios[w % kWorkers],
          [&, w]() -> ug::awaitable<void> {
            for (int k = 0; k < kPer; ++k) {
              co_await fetch_into(client, reqs[w], got[w * kPer + k], true, true);
            }
            ++done;
          });
    }
    auto until = std::chrono::steady_clock::now() + 15s;
    while (done < kWorkers * 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(done.load(), kWorkers * 4);
    for (auto& f : got) {
      EXPECT_FALSE(f.err) << f.err.text;
      EXPECT_EQ(f.body, "hello");
    }
    EXPECT_LE(client.idle_count(), 2u);
    // Closing the idle connections is posted to their workers.
  }
  std::this_thread::sleep_for(50ms);
  ios.stop();
}

}  // namespace
