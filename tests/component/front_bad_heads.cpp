// Heads the front server refuses: heads that overrun the head limit in
// different places, a check failure after the whole allowance was read, and
// garbage input that must never crash the server or leave a connection.
#include "component/front_harness.hpp"

#include <algorithm>

namespace fronttest {
namespace {

// A head past the limit is refused as too large wherever it overruns: in
// the request line or in one long header line.
TEST(FrontBadHeads, HeadLimitInAnyLine) {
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
TEST(FrontBadHeads, CheckFailureAfterFullAllowanceIsNamed) {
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

// Garbage never crashes the server or leaves a connection behind: random
// bytes after valid and invalid request starts, closed at random moments.
TEST(FrontBadHeads, GarbageInputIsBounded) {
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
