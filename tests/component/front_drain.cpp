// The graceful stop on the front server's side: what a connection does when
// the drain begins in each of its states (idle between requests, handling a
// request whose head is still to go out or is out already, with a next
// request pipelined behind it), and the cut when the drain's time is over.
#include "component/front_harness.hpp"

namespace fronttest {
namespace {

// Begins the drain as the process does: the flag first, then the visit of
// the connections on the server's loop.
void begin_drain(FrontServer& srv) {
  srv.server().begin_drain();
  srv.io().post([&srv] { srv.server().drain_here(); });
}

// The handler waits at /wait until `go` is set (or its request is
// cancelled), writing and flushing its head first at /wait-flushed.
struct Gate {
  std::atomic<bool> go{false};
  std::atomic<int> waiting{0};
};

void gated_handler(FrontServer& srv, Gate& g) {
  srv.handler.script = [&g](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    const bool flushed = r.target.path == "/wait-flushed";
    if (flushed || r.target.path == "/wait") {
      w.header().set("Content-Length", "2");
      if (flushed) {
        w.write_header(200);
        EXPECT_FALSE(co_await w.flush());
      }
      ++g.waiting;
      (void)co_await wait_for([&] { return g.go.load() || r.cancel->raised(); }, 10000ms);
    }
    co_await put(w, "ok");
  };
}

TEST(FrontDrain, IdleConnectionEndsAtOnce) {
  FrontServer srv;
  Gate g;
  gated_handler(srv, g);
  Client c = srv.connect();
  c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.read_until("ok").find("200 OK"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  begin_drain(srv);
  EXPECT_TRUE(c.sees_close(1000ms));
  // Well before the idle time-out (2 s here).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST(FrontDrain, AnswerInFlightSaysCloseAndTheConnectionEnds) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the answer, Date masked
  };
  const Case cases[] = {
      {"HTTP/1.1", "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nok"},
      // No "Connection: keep-alive": the end of the connection is the close.
      {"HTTP/1.0 keep-alive", "GET /wait HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FrontServer srv;
    Gate g;
    gated_handler(srv, g);
    Client c = srv.connect();
    c.send(k.request);
    ASSERT_TRUE(eventually([&] { return g.waiting.load() == 1; }));
    begin_drain(srv);
    // The visit has run once a connection made after it is served.
    Client probe = srv.connect();
    probe.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(probe.read_until("ok").find("Connection: close"), std::string::npos);
    g.go = true;
    EXPECT_EQ(mask_date(c.read_all()), k.want);
    EXPECT_TRUE(c.closed());
  }
}

TEST(FrontDrain, HeadAlreadyOutThenAPipelinedRequestIsServedWithClose) {
  FrontServer srv;
  Gate g;
  gated_handler(srv, g);
  Client c = srv.connect();
  c.send("GET /wait-flushed HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.read_until("\r\n\r\n");
  EXPECT_EQ(first.find("Connection:"), std::string::npos) << first;
  // Sent before the client knew of any stop.
  c.send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return g.waiting.load() == 1; }));
  begin_drain(srv);
  Client probe = srv.connect();  // the visit has run once this one is answered
  probe.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  (void)probe.read_until("ok");
  g.go = true;
  std::string rest = mask_date(c.read_all());
  EXPECT_EQ(rest,
            "ok"
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nok");
  EXPECT_TRUE(c.closed());
}

TEST(FrontDrain, HeadAlreadyOutAndNothingBehindEndsWithTheAnswer) {
  FrontServer srv;
  Gate g;
  gated_handler(srv, g);
  Client c = srv.connect();
  c.send("GET /wait-flushed HTTP/1.1\r\nHost: h\r\n\r\n");
  (void)c.read_until("\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return g.waiting.load() == 1; }));
  begin_drain(srv);
  Client probe = srv.connect();
  probe.send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n");
  (void)probe.read_until("ok");
  g.go = true;
  EXPECT_EQ(c.read_all(1000ms), "ok");
  EXPECT_TRUE(c.closed());
}

TEST(FrontDrain, CutEndsAWaitingRequestAndItsCancellation) {
  FrontServer srv;
  std::atomic<bool> cancelled{false};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    (void)w;
    co_await r.cancel->wait();
    cancelled = true;
  };
  Client c = srv.connect();
  c.send("GET /forever HTTP/1.1\r\nHost: h\r\n\r\n");
  Client fresh = srv.connect();  // no request yet: it waits for its first one
  ASSERT_TRUE(eventually([&] { return srv.handler.calls.load() == 1; }));
  begin_drain(srv);
  srv.io().post([&srv] { srv.server().cut_here(); });
  EXPECT_TRUE(c.sees_close(2000ms));
  EXPECT_TRUE(fresh.sees_close(2000ms));
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
}

}  // namespace
}  // namespace fronttest
