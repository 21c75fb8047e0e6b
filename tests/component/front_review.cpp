// Second look at the front server: the unread-body limit at its edges, the
// HTTP/1.0 keep-alive rules, the watch read lifting the body's read time-out,
// and heads that overrun the head limit in different places.
#include "component/front_harness.hpp"

#include <algorithm>

namespace fronttest {
namespace {

awaitable<void> put(ResponseWriter& w, std::string_view s) {
  auto r = co_await w.write(std::span<const char>(s.data(), s.size()));
  EXPECT_FALSE(r.err) << r.err.text;
}

awaitable<std::string> drain(IncomingRequest& r, ug::Error* err = nullptr) {
  std::string out;
  char buf[4096];
  while (true) {
    auto res = co_await r.body->read(std::span<char>(buf, sizeof buf));
    out.append(buf, res.n);
    if (res.err && err) *err = res.err;
    if (res.err || res.end) break;
  }
  co_return out;
}

std::string answer(std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (body.empty() ? "" : "Content-Type: text/plain; charset=utf-8\r\n") + std::string(extra) + "\r\n" +
         std::string(body);
}

const std::string kLast = "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A body the handler left unread: the rest is drained when it is below the
// limit, and costs the connection (Connection: close, lingering close) at it.
TEST(FrontReview, UnreadBodyLimitEdges) {
  auto settings = fast_settings();
  settings.unread_body_limit = 1000;
  FrontServer srv(settings);
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/read10") {
      char buf[10];
      co_await r.body->read(std::span<char>(buf, sizeof buf));
    }
    co_await put(w, r.target.path);
  };
  struct Case {
    const char* name;
    std::string request;
    bool keeps;
  };
  const Case cases[] = {
      {"declared rest one below the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 999\r\n\r\n" + std::string(999, 'b'), true},
      {"declared rest at the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), false},
      {"partly read, rest below the limit",
       "POST /read10 HTTP/1.1\r\nHost: h\r\nContent-Length: 1009\r\n\r\n" + std::string(1009, 'b'), true},
      {"chunked rest within the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
           "\r\n0\r\n\r\n",
       true},
      {"chunked rest over the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'c') +
           "\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = srv.connect();
    cl.send(c.request + kLast);
    std::string got = mask_date(cl.read_all());
    EXPECT_TRUE(cl.closed());
    std::string path = c.request.substr(5, c.request.find(' ', 5) - 5);
    if (c.keeps)
      EXPECT_EQ(got, answer(path) + answer("/last", "Connection: close\r\n"));
    else
      EXPECT_EQ(got, answer(path, "Connection: close\r\n"));
  }
}

// HTTP/1.0 keep-alive: a known length (declared or computed), a HEAD
// answer or a status without body keeps the connection with
// "Connection: keep-alive".
TEST(FrontReview, Http10KeepAlive) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/204") {
      w.write_header(204);
    } else if (r.target.path == "/own") {
      w.header().set("Connection", "keep-alive");
      w.header().set("Content-Length", "2");
      co_await put(w, "ok");
    } else {
      co_await put(w, "ok");
    }
  };
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"computed length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nok"},
      {"HEAD", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"204", "GET /204 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nDate: D\r\nConnection: keep-alive\r\n\r\n"},
      {"handler's own keep-alive", "GET /own HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\nDate: D\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = srv.connect();
    cl.send(c.request + "GET /last HTTP/1.0\r\n\r\n");
    std::string got = mask_date(cl.read_all());
    EXPECT_TRUE(cl.closed());
    EXPECT_EQ(got, c.answer +
                       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nok");
  }
}

// Once the body has been read to its end, the watch read takes over and the
// read time-out no longer applies: a slow handler is not cancelled.
TEST(FrontReview, BodyEndLiftsReadTimeout) {
  auto settings = fast_settings();
  settings.read_timeout = 150ms;
  FrontServer srv(settings);
  std::atomic<int> canceled{0}, done{0};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    std::string body = co_await drain(r);
    co_await pause(400ms);
    if (r.cancel->raised() || w.client_gone().raised()) ++canceled;
    co_await put(w, body);
    ++done;
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
          "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n" +
          kLast);
  EXPECT_EQ(mask_date(cl.read_all()), answer("abc") + answer("de") + answer("", "Connection: close\r\n"));
  EXPECT_EQ(canceled.load(), 0);
  EXPECT_EQ(done.load(), 3);
}

// A head past the limit is refused as too large wherever it overruns: in
// the request line or in one long header line.
TEST(FrontReview, HeadLimitInAnyLine) {
  FrontServer srv;
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const std::string heads[] = {
      "GET /" + std::string(1052700, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(1052700, 'a') + "\r\n\r\n",
  };
  for (const auto& h : heads) {
    Client cl = srv.connect();
    std::thread sender([&] { cl.send(h); });
    std::string got = cl.read_all();
    sender.join();
    EXPECT_EQ(got, k431);
  }
  EXPECT_EQ(srv.handler.calls.load(), 0);
}

// A head that parsed well is judged by its checks even when its reading
// used up the head allowance (body bytes followed it closely): the named
// refusal, not 431.
TEST(FrontReview, CheckFailureAfterFullAllowanceIsNamed) {
  FrontServer srv;
  std::string head = "POST / HTTP/1.1\r\nContent-Length: 20000\r\n";
  // The head ends 40 bytes short of the limit, so the read that holds its
  // end takes body bytes up to the limit.
  const std::size_t want = 1052672 - 40;
  while (head.size() + 8010 + 2 < want) head += "X-Fill: " + std::string(8000, 'v') + "\r\n";
  head += "X-Pad: " + std::string(want - head.size() - 2 - 9, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), want);
  Client cl = srv.connect();
  std::thread sender([&] { cl.send(head + std::string(20000, 'b')); });
  std::string got = cl.read_all();
  sender.join();
  const std::string pub = "400 Bad Request: missing required Host header";
  EXPECT_EQ(got, "HTTP/1.1 " + pub + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + pub);
}

// The interim answer is still on its way to the socket when another task
// of the handler writes the answer: the bytes leave once each, in order.
TEST(FrontReview, InterimAnswerAndHeadFromTwoTasks) {
  FrontServer srv;
  std::atomic<bool> body_done{false}, reading{false};
  std::mutex mu;
  std::string body;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    ug::spawn_call(
        *ug::Loop::current(),
        [&]() -> awaitable<void> {
          reading = true;
          std::string b = co_await drain(r);
          std::lock_guard l(mu);
          body = b;
          body_done = true;
        });
    // Runs again while the reading task waits for its interim answer to go out.
    while (!reading) co_await ug::Loop::current()->yield();
    w.header().set("Content-Length", "2");
    co_await put(w, "ok");
    EXPECT_FALSE(co_await w.flush());
    co_await wait_for([&] { return body_done.load(); });
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::string got = cl.read_until("ok");
  cl.send("hi");
  got += cl.read_all();
  EXPECT_EQ(mask_date(got),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok");
  std::lock_guard l(mu);
  EXPECT_EQ(body, "hi");
}

// After a takeover the writer only logs: a status, or body bytes, reach
// nobody, and the raw connection stays the handler's.
TEST(FrontReview, WriterAfterTakeoverOnlyLogs) {
  FrontServer srv;
  std::atomic<bool> done{false};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    auto t = co_await w.takeover();
    EXPECT_FALSE(t.err);
    w.write_header(200);
    auto wr = co_await w.write(std::span<const char>("x", 1));
    EXPECT_EQ(wr.err.text, "http: connection has been hijacked");
    auto empty = co_await w.write(std::span<const char>());
    EXPECT_EQ(empty.err.text, "http: connection has been hijacked");
    if (t.socket) co_await t.socket->write_all(std::span<const char>("raw", 3));
    done = true;
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(cl.read_all(), "raw");  // nothing else, and closed when the handler drops the socket
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  std::string log = err.text();
  EXPECT_NE(log.find("http: response.WriteHeader on hijacked connection from "), std::string::npos) << log;
  EXPECT_NE(log.find("http: response.Write on hijacked connection from "), std::string::npos) << log;
  // The empty write logs nothing: exactly two lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A body closed by the handler far from its end is not drained: the answer
// says "Connection: close" and the connection ends with the lingering close
// (the socket stays a while after the server's end of stream).
TEST(FrontReview, EarlyClosedBodyLingers) {
  auto settings = fast_settings();
  settings.linger = 300ms;
  settings.unread_body_limit = 1000;
  FrontServer srv(settings);
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    char buf[10];
    co_await r.body->read(std::span<char>(buf, sizeof buf));
    r.body->close();
    co_await put(w, "ok");
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(3000, 'b'));
  EXPECT_EQ(mask_date(cl.read_all()), answer("ok", "Connection: close\r\n"));
  ASSERT_TRUE(cl.closed());
  auto eof = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return ::send(cl.fd(), "x", 1, MSG_NOSIGNAL) < 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - eof, 200ms);
}

// Garbage never crashes the server or leaves a connection behind: random
// bytes after valid and invalid request starts, closed at random moments.
TEST(FrontReview, GarbageInputIsBounded) {
  auto settings = fast_settings();
  settings.header_timeout = 300ms;
  settings.read_timeout = 200ms;
  settings.idle_timeout = 300ms;
  FrontServer srv(settings);
  srv.handler.script = [](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    std::string b = co_await drain(r);
    co_await put(w, b.substr(0, 10));
  };
  const std::string starts[] = {
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "",
  };
  std::uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const std::string alphabet = "GET /HTP1.0\r\n:;, \t0123456789abcdefxX-\x01\x7f\xff";
  for (int i = 0; i < 150; ++i) {
    Client cl = srv.connect();
    std::string in = starts[rnd() % std::size(starts)];
    std::size_t n = rnd() % 300;
    for (std::size_t k = 0; k < n; ++k) in.push_back(alphabet[rnd() % alphabet.size()]);
    cl.send(in);
    switch (rnd() % 3) {
      case 0: cl.shutdown_send(); cl.read_all(1000ms); break;
      case 1: cl.read_all(20ms); cl.reset(); break;
      default: cl.read_all(20ms); cl.close(); break;
    }
  }
}

}  // namespace
}  // namespace fronttest
