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

long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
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
  seen.at = Clock::now();
}

TEST(FrontStall, RequestBodyMayTakeLongWhileItMoves) {
  // Ten pieces, each pause well within the limit, the whole well beyond it.
  FrontServer srv(stall_settings());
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
    std::this_thread::sleep_for(kStall / 3);
    cl.send(std::string(1, static_cast<char>('0' + i)));
  }
  EXPECT_TRUE(cl.read_until("\r\n\r\n").starts_with("HTTP/1.1 204 "));
  std::lock_guard l(mu);
  EXPECT_EQ(seen.body, "0123456789");
  EXPECT_EQ(seen.how, "end");
}

TEST(FrontStall, RequestBodyThatPausesTooLongFailsAtTheLimit) {
  FrontServer srv(stall_settings());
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
    std::this_thread::sleep_for(kStall / 2);
    cl.send("x");
  }
  const auto last = Clock::now();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !seen.how.empty();
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(seen.body, "xxxx");
  EXPECT_EQ(seen.how, "timeout");
  EXPECT_TRUE(gone);
  const long waited = std::chrono::duration_cast<std::chrono::milliseconds>(seen.at - last).count();
  EXPECT_GE(waited, kStall.count() - 5);
  EXPECT_LT(waited, kStall.count() * 3);
}

TEST(FrontStall, KeptConnectionIdlesUnderItsOwnTimeOut) {
  // A body the handler leaves unread is discarded when the answer ends; the
  // wait for the next request is then the idle time-out's, not the limit's.
  FrontServer srv(stall_settings());
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.write_header(204);
    co_return;
  };
  Client cl = srv.connect();
  cl.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(cl.read_until("\r\n\r\n").starts_with("HTTP/1.1 204 "));
  std::this_thread::sleep_for(3 * kStall);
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
  FrontServer srv(stall_settings());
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
  std::string head = cl.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  std::size_t got = 0;
  const auto start = Clock::now();
  while (got < payload.size() && ms_since(start) < 20000) {
    std::string piece = cl.read_n(std::min<std::size_t>(32768, payload.size() - got));
    if (piece.empty()) break;
    got += piece.size();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, payload.size());
  EXPECT_GT(ms_since(start), 2 * kStall.count());
  EXPECT_EQ(err.text(), "");
}

TEST(FrontStall, ClientThatStopsReadingIsCutAtTheLimit) {
  FrontServer srv(stall_settings());
  const std::string payload(8 << 20, 'a');
  std::mutex mu;
  std::string result;
  Clock::time_point failed_at;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    w.header().set("Content-Length", std::to_string(payload.size()));
    auto wr = co_await w.write(std::span<const char>(payload.data(), payload.size()));
    std::lock_guard l(mu);
    failed_at = Clock::now();
    result = std::string(wr.err.is_timeout() ? "timeout" : wr.err.text) + "|" + (r.cancel->raised() ? "canceled" : "");
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return !result.empty();
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(result, "timeout|canceled");
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(failed_at - start).count(), kStall.count() - 5);
  }
  std::string got = cl.read_all();
  EXPECT_TRUE(cl.closed());
  EXPECT_LT(got.size(), payload.size());
  // One line names the stall; a plain write time-out writes none.
  ASSERT_TRUE(eventually([&] { return err.text().find("http: stall timeout writing the answer: write unix ") != std::string::npos; }));
  EXPECT_NE(err.text().find(": i/o timeout"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace fronttest
