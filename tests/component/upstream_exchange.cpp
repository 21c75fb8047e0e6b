// Exchanges that go wrong: dial failures, silent retries on stale
// connections, cancellation in every state, expect-continue, early answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

const std::string kPrefix(ug::upstream::kClientPrefix);

TEST(Dial, RefusedGivesTheDialError) {
  auto port = closed_port();
  ug::Loop io;
  Client client(settings_for(port));
  Request r = get_request();
  Fetched f = fetch(io, client, r);
  EXPECT_EQ(f.err.text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A listener that never accepts and whose queue is full: connection
// attempts go unanswered.
struct Blackhole {
  int lfd = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  Blackhole() {
    lfd = testsupport::tcp_listener(port, 0, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~Blackhole() {
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
  }
};

TEST(Dial, TimeoutAndCancellation) {
  Blackhole hole;
  {
    // The attempt is all the loop waits for, so its manual clock jumps to
    // the dial time-out: it gives up exactly then.
    ug::ManualClock clock(ug::ManualClock::Mode::jumping);
    ug::Loop io(&clock);
    auto s = settings_for(hole.port);
    s.dial_timeout = 150ms;
    Client client(s);
    Request r = get_request();
    const ug::Clock::time_point t0 = io.now();
    ug::Clock::time_point ended{};
    Fetched f;
    ug::spawn_call(io, [&]() -> ug::awaitable<void> {
      co_await fetch_into(client, r, f);
      ended = io.now();
    });
    ASSERT_TRUE(run_until(io, [&] { return f.done.load(); }));
    EXPECT_EQ(f.err.text, "dial tcp 127.0.0.1:" + std::to_string(hole.port) + ": i/o timeout");
    EXPECT_EQ(ended - t0, 150ms);
  }
  {
    ug::Loop io;
    Client client(settings_for(hole.port));
    ug::Cancel cancel;
    Request r = get_request();
    r.cancel = &cancel;
    Fetched f;
    ug::spawn_call(io, fetch_into(client, r, f));
    run_until(io, [] { return false; }, 50ms);
    EXPECT_FALSE(f.done);
    cancel.raise();
    EXPECT_TRUE(run_until(io, [&] { return f.done.load(); }, 1000ms));
    EXPECT_EQ(f.err.text, "context canceled");
  }
}

// The retry table. The first connection serves one request, is returned to
// the pool, and then dies as the next request reaches it (closed or reset);
// later connections answer normally.
struct RetryCase {
  const char* name;
  std::string method;
  bool idempotency_key;
  bool body;
  bool reset;             // reset instead of an orderly close
  bool want_retry;
};

TEST(Retry, StaleReusedConnection) {
  RetryCase cases[] = {
      {"GET", "GET", false, false, false, true},
      {"GET after reset", "GET", false, false, true, true},
      {"POST with Idempotency-Key", "POST", true, false, false, true},
      {"POST without key", "POST", false, false, false, false},
      {"POST without key after reset", "POST", false, false, true, false},
      {"POST with body", "POST", false, true, false, false},
  };
  for (auto& c : cases) {
    std::atomic<int> conns{0};
    bool reset = c.reset;
    ScriptServer server([&conns, reset](Peer& p) -> ug::awaitable<void> {
      int me = conns++;
      if (me == 0) {
        std::string head = co_await p.read_head();
        if (head.empty()) co_return;
        co_await p.send(kOk0);
        head = co_await p.read_head();
        if (head.empty()) co_return;
        if (reset) p.reset();
        co_return;
      }
      Script rest = keep_answering();
      co_await rest(p, me);
    });
    ug::Loop io;
    Client client(settings_for(server.port()));
    Request first = get_request();
    ASSERT_FALSE(fetch(io, client, first).err) << c.name;
    ASSERT_EQ(client.idle_count(), 1u);

    PiecesBody body({"hello"});
    Request r = get_request(c.method);
    if (c.idempotency_key) r.header.add("Idempotency-Key", "");
    if (c.body) {
      r.body = &body;
      r.content_length = 5;
    }
    Fetched f = fetch(io, client, r);
    if (c.want_retry) {
      EXPECT_FALSE(f.err) << c.name << ": " << f.err.text;
      EXPECT_EQ(server.accepted(), 2) << c.name;
    } else {
      EXPECT_TRUE(f.err) << c.name;
      EXPECT_EQ(server.accepted(), 1) << c.name;
      if (c.reset) {
        EXPECT_EQ(f.err.text.rfind("read tcp 127.0.0.1:", 0), 0u) << f.err.text;
        EXPECT_NE(f.err.text.find("->127.0.0.1:" + std::to_string(server.port()) + ": read: connection reset by peer"),
                  std::string::npos)
            << f.err.text;
      } else if (!c.body) {
        EXPECT_EQ(f.err.text, "EOF") << c.name;
      }
    }
  }
}

TEST(Retry, FreshConnectionNeverRetried) {
  ScriptServer server([](Peer& p) -> ug::awaitable<void> { co_await p.read_head(); });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Request r = get_request();
  Fetched f = fetch(io, client, r);
  EXPECT_EQ(f.err.text, "EOF");
  EXPECT_EQ(server.accepted(), 1);
}

TEST(Cancel, WhileWaitingForTheHead) {
  std::atomic<bool> head{false}, closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string got = co_await p.read_head();
    if (got.empty()) co_return;
    head = true;
    closed = co_await p.wait_closed(3000ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  ug::Cancel cancel;
  Request r = get_request();
  r.cancel = &cancel;
  Fetched f;
  ug::spawn_call(io, fetch_into(client, r, f));
  ASSERT_TRUE(run_until(io, [&] { return head.load(); }));
  run_until(io, [] { return false; }, 30ms);
  EXPECT_FALSE(f.done);
  cancel.raise();
  ASSERT_TRUE(run_until(io, [&] { return f.done.load(); }));
  EXPECT_EQ(f.err.text, "context canceled");
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
  EXPECT_EQ(client.idle_count(), 0u);
}

TEST(Cancel, WhileReadingTheBody) {
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    closed = co_await p.wait_closed(3000ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  ug::Cancel cancel;
  Request r = get_request();
  r.cancel = &cancel;
  std::string first;
  ug::Error after;
  bool done = false;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        auto [resp, err] = co_await client.round_trip(r);
        if (!resp) co_return;
        char buf[64];
        auto rr = co_await resp->body->read(buf);
        first.assign(buf, rr.n);
        cancel.raise();
        rr = co_await resp->body->read(buf);
        after = rr.err;
        resp->body->close();
        done = true;
      });
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_EQ(first, "0123456789");
  EXPECT_EQ(after.text, "context canceled");
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
}

TEST(Cancel, AfterTheBodyEndedHasNoEffect) {
  ScriptServer server(keep_answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ug::Loop io;
  Client client(settings_for(server.port()));
  ug::Cancel cancel;
  Request r = get_request();
  r.cancel = &cancel;
  Fetched f = fetch(io, client, r);
  ASSERT_FALSE(f.err);
  cancel.raise();
  run_until(io, [] { return false; }, 20ms);
  EXPECT_EQ(client.idle_count(), 1u);
}

// Expect: 100-continue holds the body back until 100 arrives or a final
// answer comes (then never); HTTP/1.0 does not wait. The wait running out
// is the next test.
TEST(Expect, ContinueAndFinalAnswer) {
  enum class Mode { send_100, answer_417, http10 };
  for (Mode mode : {Mode::send_100, Mode::answer_417, Mode::http10}) {
    std::atomic<bool> body_early{false}, closed{false};
    std::atomic<long> body_after_ms{-1};
    std::string got_body;  // read once the server's threads have ended
    PiecesBody body({"hello"});
    Fetched f;
    {
    ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      auto t0 = std::chrono::steady_clock::now();
      if (mode == Mode::http10) {
        got_body = co_await p.read_n(5, 500ms);
        co_await p.send(kOk0);
        co_await p.read_head(300ms);
        co_return;
      }
      body_early = co_await p.recv_some(60ms);
      if (mode == Mode::answer_417) {
        co_await p.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
        closed = co_await p.wait_closed(2000ms);
        got_body = p.buf;
        co_return;
      }
      if (mode == Mode::send_100) co_await p.send("HTTP/1.1 100 Continue\r\n\r\n");
      got_body = co_await p.read_n(5, 3000ms);
      body_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      co_await p.send(kOk0);
      co_await p.read_head(300ms);
    });
    ug::Loop io;
    auto s = settings_for(server.port());
    s.expect_continue_timeout = 5000ms;
    Client client(s);
    Request r = get_request("PUT");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.content_length = 5;
    if (mode == Mode::http10) r.proto_minor = 0;
    f = fetch(io, client, r);
    if (mode == Mode::answer_417) {
      EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
      EXPECT_EQ(client.idle_count(), 0u);
    }
    }
    ASSERT_FALSE(f.err) << f.err.text;
    EXPECT_TRUE(body.closed);
    switch (mode) {
      case Mode::send_100:
        EXPECT_FALSE(body_early);
        EXPECT_EQ(got_body, "hello");
        EXPECT_LT(body_after_ms.load(), 2000);
        EXPECT_EQ(f.resp->status, 200);
        break;
      case Mode::answer_417:
        EXPECT_FALSE(body_early);
        EXPECT_EQ(f.resp->status, 417);
        EXPECT_EQ(got_body, "");
        break;
      case Mode::http10:
        EXPECT_EQ(got_body, "hello");
        break;
    }
  }
}

// A request body of one piece that notes the loop's time of its first read.
class NotedBody final : public ug::Reader {
 public:
  explicit NotedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    if (!first_read) first_read = ug::Loop::current()->now();
    std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    co_return ug::ReadResult{n, at_ == bytes_.size(), {}};
  }
  void close() override { closed = true; }
  std::optional<ug::Clock::time_point> first_read;
  bool closed = false;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// An upstream that stays silent after an Expect: 100-continue head gets the
// body once the wait runs out, and not a millisecond sooner. The client's
// loop waits for nothing else, so its manual clock jumps to the wait's end.
TEST(Expect, SilentUpstreamGetsTheBodyWhenTheWaitRunsOut) {
  std::string got_body;  // read once the server's thread has ended
  NotedBody body("hello");
  Fetched f;
  ug::Clock::time_point t0{};
  {
    ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      got_body = co_await p.read_n(5, 3000ms);
      co_await p.send(kOk0);
      co_await p.read_head(300ms);
    });
    ug::ManualClock clock(ug::ManualClock::Mode::jumping);
    ug::Loop io(&clock);
    auto s = settings_for(server.port());
    s.expect_continue_timeout = 200ms;
    Client client(s);
    Request r = get_request("PUT");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.content_length = 5;
    t0 = io.now();
    f = fetch(io, client, r);
  }
  ASSERT_FALSE(f.err) << f.err.text;
  EXPECT_EQ(f.resp->status, 200);
  EXPECT_TRUE(body.closed);
  EXPECT_EQ(got_body, "hello");
  ASSERT_TRUE(body.first_read.has_value());
  EXPECT_EQ(*body.first_read - t0, 200ms);
}

// The client's upload breaks off: the exchange fails with the body's own
// error, and the connection is closed.
TEST(Upload, BodyReadFailureIsReportedAsIs) {
  class Broken final : public ug::Reader {
   public:
    ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
      if (n_++ == 0) {
        buf[0] = 'a';
        co_return ug::ReadResult{1, false, {}};
      }
      co_return ug::ReadResult{0, false, ug::Error::other("unexpected EOF")};
    }
    void close() override { closed = true; }
    bool closed = false;

   private:
    int n_ = 0;
  };
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    closed = co_await p.wait_closed(3000ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Broken body;
  Request r = get_request("POST");
  r.body = &body;
  r.content_length = 10;
  Fetched f = fetch(io, client, r);
  EXPECT_EQ(f.err.text, "unexpected EOF");
  EXPECT_TRUE(body.closed);
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
}

// The caller drops the answer body early while the upload is still being
// read from its (slow) client; the caller's request is gone right after.
// The writing must not touch the request any more, and it ends by itself.
TEST(Upload, AnswerDroppedWhileUploadStillRunning) {
  class Slow final : public ug::Reader {
   public:
    ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
      co_await ug::sleep_for(100ms);
      buf[0] = 'z';
      ++reads;
      co_return ug::ReadResult{1, false, {}};
    }
    void close() override { closed = true; }
    int reads = 0;
    bool closed = false;
  };
  ScriptServer server([](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    co_await p.wait_closed(2000ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Slow body;
  bool done = false;
  std::string got;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        auto r = std::make_unique<Request>(get_request("POST"));
        r->body = &body;
        r->content_length = 1000;
        auto [resp, err] = co_await client.round_trip(*r);
        if (resp) {
          char buf[16];
          auto rr = co_await resp->body->read(buf);
          got.assign(buf, rr.n);
          resp->body->close();
        }
        r.reset();  // the request is gone, the body object stays
        done = true;
      });
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_EQ(got, "hello");
  int reads_then = body.reads;
  run_until(io, [] { return false; }, 300ms);
  // At most the read in flight finished; nothing more is read.
  EXPECT_LE(body.reads, reads_then + 1);
}

// The upstream resets the connection while a large body is on its way:
// either the writing notices first (the request was partly sent) or the
// reading does; no retry either way.
TEST(Upload, ResetWhileSending) {
  ScriptServer server([](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.read_n(1000);
    p.reset();
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  std::vector<std::string> pieces(64, std::string(32768, 'y'));
  PiecesBody body(pieces);
  Request r = get_request("PUT");
  r.body = &body;
  r.content_length = 64 * 32768;
  Fetched f = fetch(io, client, r);
  ASSERT_TRUE(f.err);
  const std::string& t = f.err.text;
  bool broken = t.rfind(kPrefix + ": HTTP/1.x transport connection broken: write tcp 127.0.0.1:", 0) == 0;
  bool read = t.rfind("read tcp 127.0.0.1:", 0) == 0 && t.find(": read: connection reset by peer") != std::string::npos;
  EXPECT_TRUE(broken || read) << t;
  EXPECT_TRUE(body.closed) << t;
  EXPECT_EQ(server.accepted(), 1);
}

// An upstream that answers before reading a large body and keeps the
// connection open: the answer is relayed, the connection is not reused.
// The client's loop runs on a jumping manual clock: its one timer is the
// wait for the writing before a reuse, so it gives up exactly when that
// has passed.
TEST(EarlyAnswer, UnfinishedWritingMeansNoReuse) {
  std::atomic<bool> closed{false}, gave_up{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send("HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n");
    // Read nothing more until the client has given up waiting for its
    // writing, then drain until it closes the connection.
    for (int i = 0; i < 3000 && !gave_up; ++i) co_await ug::sleep_for(1ms);
    closed = co_await p.wait_closed(3000ms);
  });
  ug::ManualClock clock(ug::ManualClock::Mode::jumping);
  ug::Loop io(&clock);
  const ug::Clock::time_point t0 = io.now();
  const auto s = settings_for(server.port());
  Client client(s);
  std::vector<std::string> pieces(256, std::string(32768, 'x'));
  PiecesBody body(pieces);
  Request r = get_request("POST");
  r.body = &body;
  r.content_length = 256 * 32768;
  Fetched f = fetch(io, client, r);
  ASSERT_FALSE(f.err) << f.err.text;
  EXPECT_EQ(f.resp->status, 413);
  EXPECT_TRUE(body.closed);
  EXPECT_EQ(client.idle_count(), 0u);
  EXPECT_TRUE(run_until(io, [&] { return io.now() >= t0 + s.write_wait_before_reuse; }));
  EXPECT_EQ(io.now() - t0, s.write_wait_before_reuse);
  gave_up = true;
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
  EXPECT_EQ(client.idle_count(), 0u);
}

// A request without a body whose head is too large to leave in one go: the
// rest follows from where the first write stopped, and an answer that comes
// before the head has left is still received. The client's loop runs on a
// jumping manual clock, so the wait for the writing before a reuse ends
// exactly when it has passed.
TEST(EarlyAnswer, HeadLargerThanTheSocketTakesAtOnce) {
  const std::string big(6 << 20, 'h');
  struct Case {
    const char* name;
    bool read_all;  // the upstream reads the whole head before answering
  };
  for (const Case& c : {Case{"whole head read", true}, Case{"answer after the request line", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> head_ok{false};
    std::atomic<bool> closed{false}, gave_up{false};
    ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
      // Let the client's socket fill up before anything is read.
      co_await ug::sleep_for(100ms);
      if (c.read_all) {
        std::string head = co_await p.read_head(5000ms);
        // One request line, the big value whole: nothing sent twice or lost.
        head_ok = head.rfind("GET / HTTP/1.1\r\n", 0) == 0 && head.find("GET ", 1) == std::string::npos &&
                  head.find("X-Big: " + big + "\r\n") != std::string::npos;
        co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        closed = co_await p.wait_closed(500ms);
        co_return;
      }
      std::string line = co_await p.read_n(16);
      if (line != "GET / HTTP/1.1\r\n") co_return;
      co_await p.send("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n");
      // Read nothing more until the client has given the connection up.
      for (int i = 0; i < 3000 && !gave_up; ++i) co_await ug::sleep_for(1ms);
      closed = co_await p.wait_closed(3000ms);
    });
    ug::ManualClock clock(ug::ManualClock::Mode::jumping);
    ug::Loop io(&clock);
    const ug::Clock::time_point t0 = io.now();
    const auto s = settings_for(server.port());
    Client client(s);
    Request r = get_request();
    r.header.add("X-Big", big);
    Fetched f = fetch(io, client, r);
    ASSERT_FALSE(f.err) << f.err.text;
    if (c.read_all) {
      EXPECT_EQ(f.resp->status, 200);
      EXPECT_EQ(f.body, "ok");
      EXPECT_TRUE(head_ok.load());
      EXPECT_EQ(client.idle_count(), 1u);
    } else {
      EXPECT_EQ(f.resp->status, 431);
      // The head had not left within the wait before reuse: not reused.
      EXPECT_EQ(client.idle_count(), 0u);
      EXPECT_TRUE(run_until(io, [&] { return io.now() >= t0 + s.write_wait_before_reuse; }));
      EXPECT_EQ(io.now() - t0, s.write_wait_before_reuse);
      gave_up = true;
      EXPECT_TRUE(run_until(io, [&] { return closed.load(); }, 4000ms));
      EXPECT_EQ(client.idle_count(), 0u);
    }
  }
}

TEST(Switch, UpgradeGivesATwoWayStream) {
  ScriptServer server([](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly");
    std::string got = co_await p.read_n(4);
    co_await p.send("echo:" + got);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Request r = get_request();
  r.header.add("Connection", "Upgrade");
  r.header.add("Upgrade", "websocket");
  std::string seen;
  bool done = false;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        auto [resp, err] = co_await client.round_trip(r);
        if (!resp) co_return;
        auto* w = dynamic_cast<ug::Writer*>(resp->body.get());
        if (!w) co_return;
        co_await w->write(std::string_view("ping"));
        char buf[64];
        while (seen.size() < 14) {
          auto rr = co_await resp->body->read(buf);
          seen.append(buf, rr.n);
          if (rr.end || rr.err) break;
        }
        resp->body->close();
        done = true;
      });
  ASSERT_TRUE(run_until(io, [&] { return done; }));
  EXPECT_EQ(seen, "earlyecho:ping");
  EXPECT_EQ(client.idle_count(), 0u);
}

}  // namespace
