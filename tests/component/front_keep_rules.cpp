// Whether a connection is kept and how it ends: the unread-body limit at its
// edges, the HTTP/1.0 keep-alive rules, the watch read lifting the body's
// read time-out, and the lingering close after a body closed early.
#include "component/front_harness.hpp"

#include <algorithm>

namespace fronttest {
namespace {

std::string answer(std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (body.empty() ? "" : "Content-Type: text/plain; charset=utf-8\r\n") + std::string(extra) + "\r\n" +
         std::string(body);
}

const std::string kLast = "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A body the handler left unread: the rest is drained when it is below the
// limit, and costs the connection (Connection: close, lingering close) at it.
TEST(FrontKeepRules, UnreadBodyLimitEdges) {
  auto settings = fast_settings();
  settings.unread_body_limit = 1000;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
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
TEST(FrontKeepRules, Http10KeepAlive) {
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
TEST(FrontKeepRules, BodyEndLiftsReadTimeout) {
  auto settings = fast_settings();
  settings.read_timeout = 150ms;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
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
  // Each handler waits past the read time-out.
  for (int i = 0; i < 3; ++i) {
    t.pass(150ms);
    t.pass(250ms);
  }
  t.pass(settings.linger);
  EXPECT_EQ(mask_date(cl.read_all()), answer("abc") + answer("de") + answer("", "Connection: close\r\n"));
  EXPECT_EQ(canceled.load(), 0);
  EXPECT_EQ(done.load(), 3);
}

// A body closed by the handler far from its end is not drained: the answer
// says "Connection: close" and the connection ends with the lingering close
// (the socket stays a while after the server's end of stream).
TEST(FrontKeepRules, EarlyClosedBodyLingers) {
  auto settings = fast_settings();
  settings.linger = 300ms;
  settings.unread_body_limit = 1000;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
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
  t.pass(299ms);
  EXPECT_EQ(::send(cl.fd(), "x", 1, MSG_NOSIGNAL), 1);  // still there
  t.pass(1ms);
  EXPECT_TRUE(eventually([&] { return ::send(cl.fd(), "x", 1, MSG_NOSIGNAL) < 0; }));
}

}  // namespace
}  // namespace fronttest
