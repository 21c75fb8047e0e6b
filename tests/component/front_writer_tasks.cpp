// The response writer used from more than one task: the interim answer and
// the head written by two tasks, and writes after a takeover.
#include "component/front_harness.hpp"

#include <algorithm>

namespace fronttest {
namespace {

// The interim answer is still on its way to the socket when another task
// of the handler writes the answer: the bytes leave once each, in order.
TEST(FrontWriterTasks, InterimAnswerAndHeadFromTwoTasks) {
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
TEST(FrontWriterTasks, WriterAfterTakeoverOnlyLogs) {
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

}  // namespace
}  // namespace fronttest
