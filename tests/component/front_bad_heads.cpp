// Heads the front server refuses: heads that overrun the head limit in
// different places, a check failure after the whole allowance was read, and
// garbage input that must never crash the server or leave a connection.
#include "component/front_harness.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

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

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Every fixed answer a refused head can get.
std::vector<std::string> fixed_answers() {
  std::vector<std::string> out;
  auto with_body = [](std::string_view pub) {
    return "HTTP/1.1 " + std::string(pub) + std::string(kErrorHeaders) + std::string(pub);
  };
  out.push_back(with_body("400 Bad Request"));
  out.push_back(with_body("431 Request Header Fields Too Large"));
  out.push_back("HTTP/1.1 501 Not Implemented" + std::string(kErrorHeaders) + "Unsupported transfer encoding");
  for (const char* t : {"unsupported protocol version", "missing required Host header", "too many Host headers",
                        "malformed Host header", "invalid header name", "invalid header value"})
    out.push_back(with_body("400 Bad Request: " + std::string(t)));
  return out;
}

// Empty when `out` is what a connection may receive: answers of the handler
// below (status 200 with a declared length and that many body bytes), then
// at most one fixed answer, which ends it. With `whole` the bytes are all
// the connection got before the server closed it; otherwise they may stop
// anywhere. Otherwise says what is wrong.
std::string check_answers(std::string_view out, bool whole) {
  static const std::vector<std::string> fixed = fixed_answers();
  while (!out.empty()) {
    for (const auto& f : fixed) {
      if (out == f) return {};
      if (!whole && f.starts_with(out)) return {};
    }
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (!whole && (out.starts_with("HTTP/1.1 200 OK\r\n") || std::string_view("HTTP/1.1 200 OK\r\n").starts_with(out)))
        return {};
      return "not an answer: " + std::string(out.substr(0, 200));
    }
    std::string_view head = out.substr(0, end + 4);
    if (!head.starts_with("HTTP/1.1 200 OK\r\n") && !head.starts_with("HTTP/1.0 200 OK\r\n"))
      return "unexpected head: " + std::string(head);
    std::size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string_view::npos) return "no length: " + std::string(head);
    std::size_t n = std::stoul(std::string(head.substr(cl + 18)));
    out.remove_prefix(head.size());
    if (out.size() < n) return whole ? "short body after " + std::string(head) : std::string();
    out.remove_prefix(n);
  }
  return {};
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Garbage never crashes the server or leaves a connection or a descriptor
// behind: random bytes after valid and invalid request starts, closed at
// random moments. Whatever the server sends is whole answers, ending at
// most with one fixed answer; a client that half-closes sees the server
// close.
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
  const std::size_t base = open_descriptors();
  int half_closed = 0, fixed_seen = 0;
  for (int i = 0; i < 150; ++i) {
    Client cl = srv.connect();
    std::string in = starts[rnd() % std::size(starts)];
    std::size_t n = rnd() % 300;
    for (std::size_t k = 0; k < n; ++k) in.push_back(alphabet[rnd() % alphabet.size()]);
    cl.send(in);
    std::string got;
    bool whole = false;
    switch (rnd() % 3) {
      case 0:
        cl.shutdown_send();
        got = cl.read_all(2000ms);
        whole = true;
        ++half_closed;
        break;
      case 1: got = cl.read_all(20ms); cl.reset(); break;
      default: got = cl.read_all(20ms); cl.close(); break;
    }
    if (got.find(std::string(kErrorHeaders)) != std::string::npos) ++fixed_seen;
    // One failure tells the story; the rest would only add their waits.
    if (whole && !cl.closed()) {
      ADD_FAILURE() << "connection " << i << " still open; input " << testing::PrintToString(in);
      break;
    }
    std::string wrong = check_answers(got, whole);
    if (!wrong.empty()) {
      ADD_FAILURE() << "connection " << i << ": " << wrong << "; input " << testing::PrintToString(in);
      break;
    }
  }
  // The mix covered both endings.
  EXPECT_GT(half_closed, 20);
  EXPECT_GT(fixed_seen, 20);
  EXPECT_TRUE(eventually([&] { return srv.server().live_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == base; }))
      << open_descriptors() << " descriptors open, " << base << " before the first connection";
}

}  // namespace
}  // namespace fronttest
