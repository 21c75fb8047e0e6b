// Failed exchanges: a 502 with an empty body and one log line each.
#include <string>

#include "component/forward_harness.hpp"
#include "support/closed_port.hpp"
#include "support/stderr_capture.hpp"

using testsupport::StderrCapture;

namespace ug::forward::testing {
namespace {

// Drives exchanges in which the upstream fails, refuses or comes too late, and compares the
// client's raw answer and the captured stderr with literal text. Harness::run starts an upstream
// coroutine and a client coroutine on one event loop; both fill locals of the test by reference,
// and most assertions read these after run has returned. ask() is the client half where one
// request on a fresh connection is enough. Each StderrCapture is declared before its Harness, so
// it is destroyed after it.
struct Got {
  std::string head, body;
};

// Bytes read past the head stay in buf, where read_framed_body looks first. The body is read by
// its framing and not up to a close, because the proxy may keep the connection open after a 502.
// The request is held by reference, so it must outlive the co_await on this coroutine.
awaitable<Got> ask(Harness& h, const std::string& request) {
  auto s = co_await h.connect();
  co_await send(s, request);
  std::string buf;
  Got g;
  std::string head = co_await read_head(s, buf);
  g.body = co_await read_framed_body(s, head, buf);
  g.head = without_date(head);
  co_return g;
}

// Has no Date line, so a received head must go through without_date before it is compared.
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

TEST(ForwardErrors, FailedExchangesTable) {
  struct Case {
    const char* what;
    std::function<awaitable<void>(tcp::socket&)> upstream;
    std::string request;
    // The complete captured text, newline included: a second log line fails the case just as a
    // wrong one does.
    std::string want_log;
  } cases[] = {
      {"the upstream closes before answering",
       [](tcp::socket& s) -> awaitable<void> {
         // The request is read before the close because a TCP socket closed with unread input
         // sends a reset, which the proxy would see as another error than EOF.
         std::string buf;
         co_await read_head(s, buf);
         s.close();
       },
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http: proxy error: EOF\n"},
      {"a malformed status line",
       [](tcp::socket& s) -> awaitable<void> {
         std::string buf;
         co_await read_head(s, buf);
         co_await send(s, "HTP/1.1 200 OK\r\n\r\n");
         // Keeps the connection open until the proxy closes it, so the failure comes from the
         // bytes sent and not from an upstream close.
         co_await read_to_close(s, buf);
       },
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http: proxy error: malformed HTTP version \"HTP/1.1\"\n"},
      {"101 to a different protocol than asked for",
       [](tcp::socket& s) -> awaitable<void> {
         std::string buf;
         co_await read_head(s, buf);
         // The client asked for "WebSocket", yet the log quotes "websocket": the requested name is
         // lower-cased before it is reported.
         co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n");
         co_await read_to_close(s, buf);
       },
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
       "http: proxy error: backend tried to switch protocol \"h2c\" when \"websocket\" was requested\n"},
      {"101 websocket to a request that asked for no switch",
       [](tcp::socket& s) -> awaitable<void> {
         std::string buf;
         co_await read_head(s, buf);
         co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
         co_await read_to_close(s, buf);
       },
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "http: proxy error: backend tried to switch protocol \"websocket\" when \"\" was requested\n"},
      {"101 without Upgrade to a request that asked for none",
       [](tcp::socket& s) -> awaitable<void> {
         std::string buf;
         co_await read_head(s, buf);
         // Requested and answered protocol are both empty here, so there is no mismatch to report
         // and a different error line is expected than in the two cases above.
         co_await send(s, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
         co_await read_to_close(s, buf);
       },
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "http: proxy error: internal error: 101 switching protocols response with non-writable body\n"},
  };
  for (auto& c : cases) {
    StderrCapture cap;
    Harness h;
    Got got;
    auto script = c.upstream;
    h.run([script](tcp::socket& s, int) { return script(s); },
          [&]() -> awaitable<void> { got = co_await ask(h, c.request); });
    EXPECT_EQ(got.head, k502) << c.what;
    EXPECT_EQ(got.body, "") << c.what;
    EXPECT_EQ(cap.messages(), c.want_log) << c.what;
  }
}

TEST(ForwardErrors, FailedSwitchCheckKeepsTheClientConnection) {
  StderrCapture cap;
  Harness h;
  Got first, second;
  // Counts requests over all upstream connections: the first one gets the 101 and later ones the
  // 200, whichever connection carries them.
  int turn = 0;
  h.run(
      [&](tcp::socket& s, int) -> awaitable<void> {
        std::string buf;
        for (;;) {
          std::string head = co_await read_head(s, buf);
          if (head.empty()) break;
          if (turn++ == 0)
            co_await send(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n");
          else
            co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      },
      [&]() -> awaitable<void> {
        auto s = co_await h.connect();
        std::string buf;
        co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
        std::string h1 = co_await read_head(s, buf);
        // The 502 declares length 0, so no body has to be taken from buf before the second request
        // uses the same connection.
        first.head = without_date(h1);
        co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        second.head = co_await read_head(s, buf);
        second.body = co_await read_framed_body(s, second.head, buf);
      });
  EXPECT_EQ(first.head, k502);
  // the switched upstream connection is of no further use: closed, not pooled
  EXPECT_EQ(h.upstream_conns, 2);
  // 17 is the length of the status line: 15 characters plus CRLF.
  EXPECT_EQ(second.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(second.body, "ok");
}

TEST(ForwardErrors, UpstreamNotListening) {
  StderrCapture cap;
  const std::uint16_t dead_port = testsupport::closed_port();
  upstream::Settings us;
  // This harness lends its loop and its run(); the request goes through the second server below.
  // Client, forwarder and server are declared after it and so are destroyed before its loop.
  Harness h(quick_front(), us);
  // point a second forwarder of this harness's kind at the dead port
  upstream::Settings dead;
  dead.host = "127.0.0.1";
  dead.port = dead_port;
  upstream::Client client(dead);
  Forwarder fwd(http::parse_url("http://127.0.0.1:" + std::to_string(dead_port)).url, client);
  front::Server server(quick_front(), fwd);
  Got got;
  h.run([](tcp::socket&, int) -> awaitable<void> { co_return; },
        [&]() -> awaitable<void> {
          int fds[2];
          // A socket pair stands in for the front listener: fds[0] is the client's end, fds[1]
          // goes to serve_connection. Both are non-blocking because one thread runs both ends.
          EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
          Sock a(h.io, fds[0]);
          ug::spawn_call(h.io, server.serve_connection(h.io, fds[1]));
          co_await send(a, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
          std::string buf;
          std::string head = co_await read_head(a, buf);
          got.body = co_await read_framed_body(a, head, buf);
          got.head = without_date(head);
          a.close();
          // The connection must be over before run returns, since the local server it uses is
          // destroyed ahead of the harness.
          co_await eventually([&] { return server.live_connections() == 0; });
        });
  EXPECT_EQ(got.head, k502);
  EXPECT_EQ(cap.messages(), "http: proxy error: dial tcp 127.0.0.1:" + std::to_string(dead_port) +
                                ": connect: connection refused\n");
}

TEST(ForwardErrors, ClientLeavingBeforeTheAnswerCancelsTheExchange) {
  StderrCapture cap;
  Harness h;
  bool upstream_saw_close = false;
  h.run(
      [&](tcp::socket& s, int) -> awaitable<void> {
        std::string buf;
        co_await read_head(s, buf);
        // never answers; the proxy must give up when the client goes
        co_await read_to_close(s, buf);
        upstream_saw_close = true;
      },
      [&]() -> awaitable<void> {
        auto s = co_await h.connect();
        co_await send(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        {
          // Closing before the upstream has accepted could end the request without any exchange to
          // cancel.
          bool ok = co_await eventually([&] { return h.upstream_conns == 1; });
          EXPECT_TRUE(ok);
        }
        s.close();
        {
          bool ok = co_await eventually([&] { return upstream_saw_close; });
          EXPECT_TRUE(ok);
        }
        {
          // The log line may be written after the upstream has seen its connection close, so it
          // needs a wait of its own.
          bool ok = co_await eventually([&] { return !cap.messages().empty(); });
          EXPECT_TRUE(ok);
        }
      });
  EXPECT_EQ(cap.messages(), "http: proxy error: context canceled\n");
}

}  // namespace
}  // namespace ug::forward::testing

namespace ug::forward::testing {
namespace {

// An answer that comes after the front server's write time-out is still
// awaited and relayed, but cannot reach the client: the connection closes
// without an answer and without a log line of the forwarder. One that comes
// a millisecond before the time-out is answered. The loop's clock is a manual
// one, so the answer comes exactly when the upstream's pause says.
TEST(ForwardErrors, AnswerAfterTheWriteTimeOutClosesQuietly) {
  struct Case {
    std::chrono::milliseconds upstream_takes;
    std::string want;
  };
  // Against a write time-out of 100 ms, 99 ms is just in time, 100 ms shows that a tie counts as
  // too late, and 300 ms is well past it. The Content-Type in the first answer is added on the
  // way; the upstream sends none.
  const Case cases[] = {
      {99ms, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok"},
      {100ms, ""},
      {300ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.upstream_takes.count()) + " ms");
    StderrCapture cap;
    front::Settings fs = quick_front();
    fs.write_timeout = 100ms;
    // Declared before the harness, whose loop keeps using it through a pointer.
    ManualClock clock(ManualClock::Mode::jumping);
    Harness h(fs, {}, &clock);
    bool answered = false;
    // Differs from the empty string, so a client body that never finished cannot pass for a
    // connection closed without an answer.
    std::string got = "unset";
    h.run(
        [&](tcp::socket& s, int) -> awaitable<void> {
          std::string buf;
          co_await read_head(s, buf);
          co_await pause(c.upstream_takes);
          co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          answered = true;
          co_await read_to_close(s, buf);
        },
        [&]() -> awaitable<void> {
          // The request does not ask for a close, so in the 99 ms case this reads on after the
          // answer until the front server ends the kept connection.
          got = co_await h.exchange_to_close("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
        });
    EXPECT_TRUE(answered);
    EXPECT_EQ(testsupport::mask_date(got), c.want);
    EXPECT_EQ(cap.messages(), "");
  }
}

}  // namespace
}  // namespace ug::forward::testing
