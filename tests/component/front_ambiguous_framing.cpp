// A request carrying both Transfer-Encoding and Content-Length is served by
// its chunks, but its connection ends after the answer: whatever follows it
// (a request a front proxy would have counted as body) is never read.
#include "component/front_harness.hpp"

namespace fronttest {
namespace {

TEST(FrontAmbiguousFraming, ChunkedWithLengthClosesAfterTheAnswer) {
  struct Case {
    const char* name;
    std::string head;
    bool closes;
  } cases[] = {
      {"chunked and length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"length first, chunked later", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n",
       true},
      {"chunked alone keeps the connection", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false},
  };
  FrontServer srv;
  std::atomic<int> bodies{0};
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    std::string body;
    char buf[64];
    while (true) {
      auto res = co_await r.body->read(std::span<char>(buf, sizeof buf));
      body.append(buf, res.n);
      if (res.end || res.err) break;
    }
    if (body == "abc") ++bodies;
    w.header().set("Content-Length", "2");
    std::string_view ok = "ok";
    co_await w.write(std::span<const char>(ok.data(), ok.size()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = srv.handler.calls.load();
    Client cl = srv.connect();
    // The chunked body, then a second request right behind it.
    cl.send(c.head + "3\r\nabc\r\n0\r\n\r\nGET /second HTTP/1.1\r\nHost: a\r\n\r\n");
    if (c.closes) {
      std::string got = cl.read_all();
      EXPECT_TRUE(cl.closed());
      EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
      EXPECT_EQ(srv.handler.calls.load(), before + 1);
    } else {
      std::string first = cl.read_until("\r\n\r\nok");
      std::string second = cl.read_until("\r\n\r\nok");
      EXPECT_NE(second.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << second;
      EXPECT_EQ(srv.handler.calls.load(), before + 2);
      cl.close();
    }
  }
  EXPECT_EQ(bodies.load(), 3);
}

}  // namespace
}  // namespace fronttest
