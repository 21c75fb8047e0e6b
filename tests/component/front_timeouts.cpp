// The four time-outs, each from its own starting point, with millisecond
// settings.
#include "component/front_harness.hpp"

namespace fronttest {
namespace {

ug::front::Settings short_settings() {
  ug::front::Settings s;
  s.header_timeout = 300ms;
  s.read_timeout = 200ms;
  s.write_timeout = 300ms;
  s.idle_timeout = 400ms;
  s.linger = 20ms;
  return s;
}

const std::string kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n";

// Sends s in `parts` pieces spread over `over`.
void send_slowly(TimedServer& t, Client& cl, std::string_view s, int parts, std::chrono::milliseconds over) {
  std::size_t step = (s.size() + parts - 1) / parts;
  for (std::size_t i = 0; i < s.size(); i += step) {
    cl.send(s.substr(i, step));
    if (i + step < s.size()) t.pass(over / parts);
  }
}

TEST(FrontTimeouts, HeaderTimeout) {
  TimedServer t(short_settings());
  {
    // Nothing sent: closed without an answer once the header time-out passes.
    Client cl = t.srv.connect();
    t.pass(299ms);
    EXPECT_FALSE(closed_now(cl));
    t.pass(1ms);
    EXPECT_TRUE(cl.sees_close());
  }
  {
    // A head that trickles in within the time-out is served.
    Client cl = t.srv.connect();
    send_slowly(t, cl, kHead, 5, 150ms);
    EXPECT_EQ(mask_date(cl.read_n(kOk.size() + 28)), kOk);
  }
  {
    // One that takes longer is cut off without an answer.
    Client cl = t.srv.connect();
    send_slowly(t, cl, kHead, 5, 500ms);
    EXPECT_TRUE(cl.sees_close());
  }
}

TEST(FrontTimeouts, IdleTimeoutAndNextHeadClock) {
  TimedServer t(short_settings());
  {
    Client cl = t.srv.connect();
    cl.send(kHead);
    EXPECT_EQ(mask_date(cl.read_n(kOk.size() + 28)), kOk);
    t.pass(399ms);
    EXPECT_FALSE(closed_now(cl));
    t.pass(1ms);
    EXPECT_TRUE(cl.sees_close());
  }
  {
    // The next head's clock starts when its first 4 bytes arrive, not when
    // the previous answer ended: 250 + 200 ms in all is more than the header
    // time-out, yet the head is served.
    Client cl = t.srv.connect();
    cl.send(kHead);
    EXPECT_EQ(mask_date(cl.read_n(kOk.size() + 28)), kOk);
    t.pass(250ms);
    cl.send(kHead.substr(0, 4));
    t.pass(200ms);
    cl.send(kHead.substr(4));
    EXPECT_EQ(mask_date(cl.read_n(kOk.size() + 28)), kOk);
  }
}

// Idle connections each keep their own idle time-out, counted from the end
// of their own last answer.
TEST(FrontTimeouts, IdleTimeoutsPerConnection) {
  TimedServer t(short_settings());
  Client a = t.srv.connect();
  a.send(kHead);
  EXPECT_EQ(mask_date(a.read_n(kOk.size() + 28)), kOk);
  t.pass(200ms);
  Client b = t.srv.connect();
  b.send(kHead);
  EXPECT_EQ(mask_date(b.read_n(kOk.size() + 28)), kOk);
  t.pass(199ms);
  EXPECT_FALSE(closed_now(a));
  t.pass(1ms);
  EXPECT_TRUE(a.sees_close());
  // b's time-out has not passed yet: it still serves a request.
  b.send(kHead);
  EXPECT_EQ(mask_date(b.read_n(kOk.size() + 28)), kOk);
}

TEST(FrontTimeouts, ReadTimeoutCountsFromStartOfHead) {
  auto settings = short_settings();
  settings.header_timeout = 800ms;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
  std::mutex mu;
  std::vector<std::string> seen;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    std::string body;
    ug::Error err;
    char buf[64];
    while (true) {
      auto res = co_await r.body->read(std::span<char>(buf, sizeof buf));
      body.append(buf, res.n);
      if (res.err) err = res.err;
      if (res.err || res.end) break;
    }
    std::lock_guard l(mu);
    seen.push_back(body + "|" + (err.is_timeout() ? "timeout" : err.text) + "|" +
                   (w.client_gone().raised() ? "gone" : "") + "|" + (r.cancel->raised() ? "canceled" : ""));
  };
  const std::string req = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  {
    Client cl = srv.connect();
    cl.send(req + "body");
    t.pass(short_settings().linger);
    cl.read_all();
  }
  {
    // The head alone takes longer than the read time-out: no time is left
    // for the body.
    Client cl = srv.connect();
    send_slowly(t, cl, req, 5, 260ms);
    t.pass(30ms);  // the body is no part of the head's last read
    cl.send("body");
    t.pass(short_settings().linger);
    cl.read_all();
  }
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "body|||");
  EXPECT_EQ(seen[1], "|timeout|gone|canceled");
}

TEST(FrontTimeouts, BodylessRequestIgnoresReadTimeout) {
  auto settings = short_settings();
  settings.write_timeout = 1000ms;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
  std::atomic<bool> canceled_early{true};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    co_await pause(300ms);  // longer than the read time-out, within the write time-out
    canceled_early = r.cancel->raised() || w.client_gone().raised();
    w.write_header(200);
  };
  Client cl = srv.connect();
  cl.send(kHead);
  t.pass(200ms);  // the read time-out, which does not apply
  t.pass(100ms);
  EXPECT_EQ(mask_date(cl.read_n(kOk.size() + 28)), kOk);
  EXPECT_FALSE(canceled_early.load());
}

TEST(FrontTimeouts, WriteTimeoutCutsTheAnswer) {
  TimedServer t(short_settings());
  FrontServer& srv = t.srv;
  std::mutex mu;
  std::string result;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    w.header().set("Content-Length", "10");
    auto e1 = co_await w.flush();
    co_await pause(350ms);
    auto wr = co_await w.write(std::span<const char>("0123456789", 10));
    auto e2 = co_await w.flush();
    std::lock_guard l(mu);
    result = std::string(e1 ? "e1" : "") + "|" + (e2.is_timeout() ? "timeout" : e2.text) + "|" +
             (r.cancel->raised() ? "canceled" : "") + "|" + (w.client_gone().raised() ? "gone" : "");
    (void)wr;
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send(kHead);
  t.pass(300ms);  // the write time-out passes while the handler waits
  t.pass(50ms);
  t.pass(short_settings().linger);
  EXPECT_EQ(mask_date(cl.read_all()), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n\r\n");
  EXPECT_TRUE(cl.closed());
  std::lock_guard l(mu);
  EXPECT_EQ(result, "|timeout|canceled|");
  EXPECT_EQ(err.text(), "");
}

// The write time-out counts from the end of the head, not its start: a head
// that takes longer than the write time-out to arrive still gets an answer
// that comes within the write time-out after it.
TEST(FrontTimeouts, WriteTimeoutCountsFromEndOfHead) {
  auto settings = short_settings();
  settings.header_timeout = 2000ms;
  settings.write_timeout = 500ms;
  TimedServer t(settings);
  FrontServer& srv = t.srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    co_await pause(100ms);  // an upstream that takes its time, within the write time-out
    w.header().set("Content-Length", "2");
    co_await put(w, "ok");
  };
  Client cl = srv.connect();
  cl.send(kHead.substr(0, 10));
  t.pass(700ms);  // the head takes longer than the write time-out
  cl.send(kHead.substr(10));
  t.pass(100ms);
  std::string got = cl.read_until("\r\n\r\nok");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nok")) << got;
}

}  // namespace
}  // namespace fronttest
