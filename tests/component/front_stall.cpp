// The stall limit: with the read and write time-outs off, a request body or
// an answer may take as long as it keeps moving; a pause longer than the
// limit, counted from the last byte moved, ends it.
#include <mutex>
#include <vector>

#include "component/front_harness.hpp"

namespace fronttest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStall = 150ms;

ug::front::Settings stall_settings() {
  ug::front::Settings s = fast_settings();
  s.read_timeout = 0ms;
  s.write_timeout = 0ms;
  s.stall_timeout = kStall;
  return s;
}

// What the handler saw of the request body: its bytes, whether it ended, and
// the failure (by kind) that ended it otherwise.
struct BodySeen {
  std::string body;
  std::string how;
  Clock::time_point at;
};

awaitable<void> read_body(IncomingRequest& r, BodySeen& seen) {
  char buf[256];
  while (true) {
    auto res = co_await r.body->read(std::span<char>(buf, sizeof buf));
    seen.body.append(buf, res.n);
    if (res.end || res.err) {
      seen.how = res.end ? "end" : res.err.is_timeout() ? "timeout" : res.err.text;
      break;
    }
  }
  seen.at = ug::Loop::current()->now();
}

TEST(FrontStall, RequestBodyMayTakeLongWhileItMoves) {
  // Ten pieces, each pause well within the limit, the whole well beyond it.
  TimedServer t(stall_settings());
  FrontServer& srv = t.srv;
  std::mutex mu;
  BodySeen seen;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    BodySeen s;
    co_await read_body(r, s);
    {
      std::lock_guard l(mu);
      seen = s;
    }
    w.write_header(204);
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
  for (int i = 0; i < 10; ++i) {
    t.pass(kStall / 3);
    cl.send(std::string(1, static_cast<char>('0' + i)));
  }
  EXPECT_TRUE(cl.read_until("\r\n\r\n").starts_with("HTTP/1.1 204 "));
  std::lock_guard l(mu);
  EXPECT_EQ(seen.body, "0123456789");
  EXPECT_EQ(seen.how, "end");
}

TEST(FrontStall, RequestBodyThatPausesTooLongFailsAtTheLimit) {
  TimedServer t(stall_settings());
  FrontServer& srv = t.srv;
  std::mutex mu;
  BodySeen seen;
  bool gone = false;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    BodySeen s;
    co_await read_body(r, s);
    std::lock_guard l(mu);
    seen = s;
    gone = w.client_gone().raised() && r.cancel->raised();
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n");
  // Moving for a while first: the limit counts from the last byte, not
  // from the head.
  for (int i = 0; i < 4; ++i) {
    t.pass(kStall / 2);
    cl.send("x");
  }
  ASSERT_TRUE(t.clock.settle());
  const auto last = t.clock.now();
  t.pass(kStall - 1ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.how, "") << "failed before the limit";
  }
  t.pass(1ms);
  std::lock_guard l(mu);
  EXPECT_EQ(seen.body, "xxxx");
  EXPECT_EQ(seen.how, "timeout");
  EXPECT_TRUE(gone);
  EXPECT_EQ(seen.at - last, kStall);
}

TEST(FrontStall, KeptConnectionIdlesUnderItsOwnTimeOut) {
  // A body the handler leaves unread is discarded when the answer ends; the
  // wait for the next request is then the idle time-out's, not the limit's.
  TimedServer t(stall_settings());
  FrontServer& srv = t.srv;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.write_header(204);
    co_return;
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(cl.read_until("\r\n\r\n").starts_with("HTTP/1.1 204 "));
  t.pass(3 * kStall);
  cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(cl.read_until("\r\n\r\n").starts_with("HTTP/1.1 204 "));
  EXPECT_EQ(srv.handler.calls.load(), 2);
}

TEST(FrontStall, AnswerToAClientThatKeepsReadingMayTakeLong) {
  // A client that takes 32 KiB every 10 ms: a 2 MiB answer lasts more than
  // half a second, several stall limits, and arrives whole. (The kernel
  // tells the writer of room only once a good part of its send buffer has
  // been read, so a much slower client would leave it waiting longer.)
  StderrCapture err;
  TimedServer t(stall_settings());
  FrontServer& srv = t.srv;
  const std::string payload(2 << 20, 'a');
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.header().set("Content-Length", std::to_string(payload.size()));
    co_await pause(2 * kStall);  // no write waits meanwhile: nothing stalls
    (void)co_await w.write(std::span<const char>(payload.data(), payload.size()));
  };
  Client cl = srv.connect();
  int small = 4096;
  ::setsockopt(cl.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  cl.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  t.pass(2 * kStall);
  std::string head = cl.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  std::size_t got = 0;
  const auto start = t.clock.now();
  while (got < payload.size()) {
    std::string piece = cl.read_n(std::min<std::size_t>(32768, payload.size() - got));
    if (piece.empty()) break;
    got += piece.size();
    t.pass(10ms);
  }
  EXPECT_EQ(got, payload.size());
  EXPECT_GT(t.clock.now() - start, 2 * kStall);
  EXPECT_EQ(err.text(), "");
}

TEST(FrontStall, ClientThatStopsReadingIsCutAtTheLimit) {
  TimedServer t(stall_settings());
  FrontServer& srv = t.srv;
  const std::string payload(8 << 20, 'a');
  std::mutex mu;
  std::string result;
  Clock::time_point failed_at;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    w.header().set("Content-Length", std::to_string(payload.size()));
    auto wr = co_await w.write(std::span<const char>(payload.data(), payload.size()));
    std::lock_guard l(mu);
    failed_at = ug::Loop::current()->now();
    result = std::string(wr.err.is_timeout() ? "timeout" : wr.err.text) + "|" + (r.cancel->raised() ? "canceled" : "");
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(t.clock.settle());  // the answer has filled the socket
  const auto start = t.clock.now();
  t.pass(kStall - 1ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(result, "") << "cut before the limit";
  }
  t.pass(1ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(result, "timeout|canceled");
    EXPECT_EQ(failed_at - start, kStall);
  }
  t.pass(fast_settings().linger);
  std::string got = cl.read_all();
  EXPECT_TRUE(cl.closed());
  EXPECT_LT(got.size(), payload.size());
  // One line names the stall; a plain write time-out writes none.
  ASSERT_TRUE(eventually([&] { return err.text().find("http: stall timeout writing the answer: write unix ") != std::string::npos; }));
  EXPECT_NE(err.text().find(": i/o timeout"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace fronttest
