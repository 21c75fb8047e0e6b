// What reaches the client for a table of upstream answers: header clean-up,
// status, decoded gzip, trailers, event streams and failed copies.
#include <string>

#include "component/forward_harness.hpp"
#include "support/gzip.hpp"
#include "support/stderr_capture.hpp"
#include "core/quote.hpp"
#include "core/splice.hpp"

using testsupport::StderrCapture;

namespace ug::forward::testing {
namespace {

// Sends `answer` to the first request and then keeps the connection until
// the peer closes.
Harness::Script answer_once(std::string answer) {
  return [answer](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    std::string head = co_await read_head(s, buf);
    if (head.empty()) co_return;
    co_await read_framed_body(s, head, buf);
    co_await send(s, answer);
    co_await read_to_close(s, buf);
  };
}

// The client's answer to one request: head without Date, and raw body.
struct Answer {
  std::string head, body;
};

awaitable<Answer> ask(Harness& h, std::string request) {
  auto s = co_await h.connect();
  co_await send(s, request);
  std::string buf;
  Answer a;
  std::string head = co_await read_head(s, buf);
  a.body = co_await read_framed_body(s, head, buf);
  a.head = without_date(head);
  co_return a;
}

using testsupport::gzip;

TEST(ForwardAnswer, CleanUpTable) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string zipped = gzip("hello, decoded world");
  struct Case {
    const char* what;
    std::string request, answer, want_head, want_body;
  } cases[] = {
      {"Connection-listed and hop-by-hop names go",
       get,
       "HTTP/1.1 200 OK\r\nConnection: X-Bar\r\nX-Bar: 1\r\nKeep-Alive: timeout=5\r\nX-Keep: k\r\n"
       "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nX-Keep: k\r\n\r\n", "ok"},
      {"with close in Connection the client drops Connection first, so X-Bar stays",
       get,
       "HTTP/1.1 200 OK\r\nConnection: close, X-Bar\r\nX-Bar: 1\r\nContent-Type: a/b\r\n"
       "Content-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\nX-Bar: 1\r\n\r\n", "ok"},
      {"hop-by-hop names never pass, empty or not",
       get,
       "HTTP/1.1 200 OK\r\nProxy-Connection: \r\nKeep-Alive: \r\nProxy-Authenticate: x\r\n"
       "Te: trailers\r\nTrailer: X-T\r\nUpgrade: \r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: a/b\r\n\r\n", "ok"},
      {"the front server's own reason phrase, any status",
       get, "HTTP/1.1 299 Fine Thanks\r\nContent-Type: a/b\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 299 status code 299\r\nContent-Length: 2\r\nContent-Type: a/b\r\n\r\n", "ok"},
      {"gzip decoded for a client that did not ask",
       get,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: a/b\r\nContent-Length: " +
           std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 20\r\n\r\n", "hello, decoded world"},
      {"gzip relayed as it is to a client that asked",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: a/b\r\nContent-Length: " +
           std::to_string(zipped.size()) + "\r\n\r\n" + zipped,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) +
           "\r\nContent-Type: a/b\r\n\r\n",
       zipped},
      {"a line that begins with CR is no Transfer-Encoding, and is not relayed",
       get, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\rTransfer-Encoding: chunked\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", "ok"},
      {"a long body without length is chunked by the front server",
       get,
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
           std::string(5000, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(5000, 'z')},
  };
  for (const auto& c : cases) {
    Harness h;
    Answer got;
    h.run(answer_once(c.answer), [&]() -> awaitable<void> { got = co_await ask(h, c.request); });
    EXPECT_EQ(got.head, c.want_head) << c.what;
    // chunk boundaries follow the upstream reads; the data is what counts
    std::string body = head_value(got.head, "Transfer-Encoding") == "chunked" ? dechunk(got.body) : got.body;
    EXPECT_EQ(body, c.want_body) << c.what;
  }
}

TEST(ForwardAnswer, Trailers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want_trailer_header;  // value of the client's Trailer header; "" none
    std::string want_end;             // what follows the last data chunk
  } cases[] = {
      {"declared and sent",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-T: tv\r\n\r\n",
       "X-T", "0\r\nX-T: tv\r\n\r\n"},
      {"undeclared: sent under its own name through the prefix",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-U: uv\r\n\r\n",
       "", "0\r\nX-U: uv\r\n\r\n"},
      {"declared one, sent two",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-T: tv\r\nX-U: uv\r\n\r\n",
       "X-T", "0\r\nX-T: tv\r\nX-U: uv\r\n\r\n"},
      {"declared, never sent",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "X-T", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    Answer got;
    h.run(answer_once(c.answer), [&]() -> awaitable<void> {
      got = co_await ask(h, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    });
    EXPECT_EQ(head_value(got.head, "Trailer"), c.want_trailer_header) << c.what;
    EXPECT_EQ(head_value(got.head, "Transfer-Encoding"), "chunked") << c.what;
    EXPECT_EQ(got.body, "2\r\nok\r\n" + c.want_end) << c.what;
  }
}

// Names an upstream sends that are no tokens: a lenient client could read
// them as framing (a CR taken for a line end, a blank before the colon
// ignored), so they never reach it, neither in the head nor as trailers;
// the rest of the answer is relayed as usual.
TEST(ForwardAnswer, NamesThatAreNoTokensNeverReachTheClient) {
  const std::string names[] = {
      "\rTransfer-Encoding",  // CR before the name
      "X\rContent-Length",    // CR inside
      "X Y",                  // blank
      "X\tY",                 // tab
      std::string("X\0Y", 3),  // NUL
      "X\x7fY",
      "X\x80Y",
      "X/Y",
      "Transfer-Encoding ",  // blank before the colon
  };
  for (const auto& bad : names) {
    SCOPED_TRACE(ug::quote(bad));
    Harness h;
    Answer got;
    h.run(answer_once("HTTP/1.1 200 OK\r\n" + bad + ": chunked\r\nX-Good: g\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nok\r\n0\r\n" + bad + ": 5\r\nX-T: t\r\n\r\n"),
          [&]() -> awaitable<void> { got = co_await ask(h, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"); });
    EXPECT_EQ(got.head,
              "HTTP/1.1 200 OK\r\nX-Good: g\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(got.body, "2\r\nok\r\n0\r\nX-T: t\r\n\r\n");
  }
}

TEST(ForwardAnswer, TwoDeclaredTrailersAreAnnouncedTogether) {
  Harness h;
  Answer got;
  h.run(answer_once("HTTP/1.1 200 OK\r\nTrailer: X-A, X-B\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n"),
        [&]() -> awaitable<void> { got = co_await ask(h, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"); });
  std::string t = head_value(got.head, "Trailer");
  EXPECT_TRUE(t == "X-A, X-B" || t == "X-B, X-A") << t;
  EXPECT_EQ(got.body, "2\r\nok\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n");
}

// The upstream sends the head of an event stream, then each event only
// after the client has shown that it received everything before it.
TEST(ForwardAnswer, EventStreamArrivesPieceByPiece) {
  Harness h;
  int client_stage = 0;  // 1: saw the head, 2: saw the first event
  std::string got;
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n");
    {
      bool ok = co_await eventually([&] { return client_stage >= 1; });
      EXPECT_TRUE(ok) << "head held back";
    }
    co_await send(s, "9\r\ndata: 1\n\n\r\n");
    {
      bool ok = co_await eventually([&] { return client_stage >= 2; });
      EXPECT_TRUE(ok) << "event held back";
    }
    co_await send(s, "9\r\ndata: 2\n\n\r\n0\r\n\r\n");
    co_await read_to_close(s, buf);
  };
  h.run(upstream, [&]() -> awaitable<void> {
    auto s = co_await h.connect();
    co_await send(s, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string buf;
    std::string head = co_await read_head(s, buf);
    EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    client_stage = 1;
    while (buf.find("data: 1\n\n") == std::string::npos) {
      bool more = co_await fill(s, buf);
      if (!more) break;
    }
    client_stage = 2;
    std::string before = head + buf;
    std::string rest = co_await read_framed_body(s, head, buf);
    got = before + rest;
  });
  EXPECT_NE(got.find("data: 2\n\n"), std::string::npos) << got;
}

TEST(ForwardAnswer, EventStreamWithParametersIsNotFlushedEarly) {
  ManualClock clock(ManualClock::Mode::jumping);  // the pauses and time-outs in manual time
  Harness h(quick_front(), {}, &clock);
  bool client_saw_bytes = false;
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
    // nothing may reach the client while the small answer is still open
    co_await pause(150ms);
    EXPECT_FALSE(client_saw_bytes);
    co_await send(s, "0\r\n\r\n");
    co_await read_to_close(s, buf);
  };
  h.run(upstream, [&]() -> awaitable<void> {
    auto s = co_await h.connect();
    co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string buf;
    co_await fill(s, buf);
    client_saw_bytes = true;
    std::string head = co_await read_head(s, buf);
    EXPECT_EQ(head_value(head, "Content-Length"), "9");  // the whole body fitted: a computed length
  });
}

TEST(ForwardAnswer, UpstreamCutBeforeTheDeclaredLengthAbortsTheClient) {
  StderrCapture cap;
  Harness h;
  std::string got;
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(40000, 'a'));
    s.close();
  };
  h.run(upstream, [&]() -> awaitable<void> {
    got = co_await h.exchange_to_close("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  // closed before the declared length: bytes still in the front server's
  // small response buffer at the abort are dropped, the rest arrived
  std::size_t body = got.size() - body_at - 4;
  EXPECT_GT(body, 40000u - 2048u);
  EXPECT_LE(body, 40000u);
  EXPECT_EQ(cap.messages(), "udsgate forward: read error during body copy: unexpected EOF\n");
}

// An upstream that declares a 100,000,000-byte body and sends until the
// proxy closes the connection; `saw_close` is set then.
Harness::Script endless_body(bool& saw_close) {
  return [&saw_close](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    std::string chunk(65536, 'b');
    for (int i = 0; i < 1500; ++i) {
      bool sent = co_await send(s, chunk);
      if (!sent) break;
    }
    saw_close = true;
  };
}

TEST(ForwardAnswer, ClientLeavingDuringALongBodyClosesTheUpstream) {
  StderrCapture cap;
  Harness h;
  bool upstream_saw_close = false;
  auto upstream = endless_body(upstream_saw_close);
  h.run(upstream, [&]() -> awaitable<void> {
    auto s = co_await h.connect();
    co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string buf;
    co_await need(s, buf, 100000);
    s.close();
    {
      bool ok = co_await eventually([&] { return upstream_saw_close; });
      EXPECT_TRUE(ok);
    }
  });
  EXPECT_TRUE(upstream_saw_close);
  EXPECT_EQ(cap.messages(), "");
}

// The front server's write time-out bounds an answer: the first piece that
// reaches the client after it fails the relay quietly, and the upstream
// body is closed.
TEST(ForwardAnswer, EventStreamEndsAtTheFirstWriteAfterTheWriteTimeOut) {
  StderrCapture cap;
  front::Settings fs = quick_front();
  fs.write_timeout = 100ms;
  ManualClock clock(ManualClock::Mode::jumping);  // the pauses and time-outs in manual time
  Harness h(fs, {}, &clock);
  bool upstream_saw_close = false;
  std::string got;
  Clock::time_point asked{}, closed_at{};
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n");
    co_await pause(300ms);
    co_await send(s, "9\r\ndata: 1\n\n\r\n");
    co_await read_to_close(s, buf);
    closed_at = h.io.now();
    upstream_saw_close = true;
  };
  h.run(upstream, [&]() -> awaitable<void> {
    asked = h.io.now();
    got = co_await h.exchange_to_close("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
    bool closed = co_await eventually([&] { return upstream_saw_close; });
    EXPECT_TRUE(closed);
  });
  // the head left in time; the event did not
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(got.find("data: 1"), std::string::npos);
  // the relay ended with that write, not when the time-out passed
  EXPECT_EQ(closed_at - asked, 300ms);
  EXPECT_EQ(cap.messages(), "");
}

// A long body of a declared length to a client that stops reading: its bytes
// wait for room on the client's socket only until the write time-out, then
// the client connection and the upstream body are closed without a line.
TEST(ForwardAnswer, LongBodyToAClientThatStopsReadingEndsAtTheWriteTimeOut) {
  StderrCapture cap;
  front::Settings fs = quick_front();
  fs.write_timeout = 200ms;
  ManualClock clock(ManualClock::Mode::jumping);  // the pauses and time-outs in manual time
  Harness h(fs, {}, &clock);
  bool upstream_saw_close = false;
  Clock::time_point asked{}, closed_at{};
  auto body = endless_body(upstream_saw_close);
  auto upstream = [&](tcp::socket& s, int i) -> awaitable<void> {
    co_await body(s, i);
    closed_at = h.io.now();
  };
  h.run(upstream, [&]() -> awaitable<void> {
    auto s = co_await h.connect();
    asked = h.io.now();
    co_await send(s, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string buf;
    co_await need(s, buf, 200000);
    // Stop reading until well past the write time-out, then take the rest.
    co_await pause(600ms);
    std::string rest;
    co_await read_to_close(s, rest);
    buf += rest;
    EXPECT_LT(buf.size(), 50000000u);
    bool closed = co_await eventually([&] { return upstream_saw_close; });
    EXPECT_TRUE(closed);
  });
  EXPECT_TRUE(upstream_saw_close);
  // the upstream body was closed the moment the time-out passed
  EXPECT_EQ(closed_at - asked, 200ms);
  EXPECT_EQ(cap.messages(), "");
}


// Body bytes that differ from their neighbours, so a lost, doubled or
// misplaced piece shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Parses a raw chunked body strictly: every chunk's data ends with CR LF,
// the last chunk is there. Returns false on any framing fault.
bool parse_chunked(std::string_view raw, std::string& data, std::string& trailer) {
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0) {
      trailer = std::string(raw);
      return raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n";
    }
    if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return false;
    data.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

// Large chunks from the upstream: their data may bypass the proxy's buffers,
// so the client's framing is checked strictly, with pieces of chunk data
// arriving apart, tails below the size worth moving that way, extensions and
// trailers, and a second request on the same connection.
TEST(ForwardAnswer, LargeChunksArriveWholeAndFramed) {
  using Sends = std::vector<std::pair<std::string, std::chrono::milliseconds>>;
  const std::string a = pattern(300000, 1), b = pattern(40000, 2), c = pattern(20000, 3), d = pattern(70000, 4),
                    e = pattern(17000, 5);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    Sends sends;
    std::string want_data, want_trailer;
  } cases[] = {
      {"one large chunk in one go, then a trailer",
       {{head + "493e0\r\n" + a + "\r\n0\r\nX-T: tv\r\n\r\n", 0ms}},
       a,
       "X-T: tv\r\n\r\n"},
      {"a chunk arriving in parts, its tail below the size worth splicing",
       {{head + "9c40\r\n" + b.substr(0, 30000), 30ms}, {b.substr(30000) + "\r\n5\r\nhello\r\n0\r\n\r\n", 0ms}},
       b + "hello",
       "\r\n"},
      {"large chunks back to back, with extensions and a small one between",
       {{head + "4e20;x=1\r\n" + c + "\r\n3\r\nabc\r\n11170\r\n" + d.substr(0, 5000), 20ms},
        {d.substr(5000) + "\r\n4268;y\r\n" + e + "\r\n0\r\n\r\n", 0ms}},
       c + "abc" + d + e,
       "\r\n"},
  };
  // Pipes of the usual size, and pipes of two slots, where a chunk's size
  // line and one packet's bytes fill the pipe.
  struct PipeSize {
    explicit PipeSize(std::size_t n) : was(SplicePipe::size()) { SplicePipe::set_size(n); }
    ~PipeSize() { SplicePipe::set_size(was); }
    std::size_t was;
  };
  for (std::size_t pipe_size : {SplicePipe::size(), std::size_t{8192}})
  for (const auto& k : cases) {
    PipeSize ps(pipe_size);
    SCOPED_TRACE("pipe size " + std::to_string(pipe_size));
    Harness h;
    std::vector<std::string> raws;
    auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
      std::string buf;
      for (int i = 0; i < 2; ++i) {
        std::string req = co_await read_head(s, buf);
        if (req.empty()) co_return;
        for (const auto& [bytes, wait] : k.sends) {
          co_await send(s, bytes);
          if (wait > 0ms) co_await pause(wait);
        }
      }
      co_await read_to_close(s, buf);
    };
    h.run(upstream, [&]() -> awaitable<void> {
      auto s = co_await h.connect();
      std::string buf;
      for (int i = 0; i < 2; ++i) {
        co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        std::string got_head = co_await read_head(s, buf);
        EXPECT_EQ(head_value(got_head, "Transfer-Encoding"), "chunked") << k.what;
        raws.push_back(co_await read_framed_body(s, got_head, buf));
      }
    });
    ASSERT_EQ(raws.size(), 2u) << k.what;
    for (const auto& raw : raws) {
      std::string data, trailer;
      EXPECT_TRUE(parse_chunked(raw, data, trailer)) << k.what;
      EXPECT_TRUE(data == k.want_data) << k.what << ": " << data.size() << " bytes, want " << k.want_data.size();
      EXPECT_EQ(trailer, k.want_trailer) << k.what;
    }
  }
}

// An upstream that ends inside a large chunk: the client's answer stops
// inside its chunk too and never gets the last chunk; one log line.
TEST(ForwardAnswer, UpstreamCutInsideALargeChunkAbortsTheClient) {
  StderrCapture cap;
  Harness h;
  const std::string data = pattern(60000, 9);
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    co_await send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + data.substr(0, 10000));
    co_await pause(20ms);
    co_await send(s, data.substr(10000));
    co_await pause(20ms);
    s.close();
  };
  std::string got;
  h.run(upstream, [&]() -> awaitable<void> {
    got = co_await h.exchange_to_close("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  std::string data_got, trailer;
  EXPECT_FALSE(parse_chunked(std::string_view(got).substr(body_at + 4), data_got, trailer));
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
  // what arrived is a prefix of what was sent, framing aside
  std::string_view body = std::string_view(got).substr(body_at + 4);
  EXPECT_NE(body.find(data.substr(50000, 2000)), std::string_view::npos);
  EXPECT_EQ(cap.messages(), "udsgate forward: read error during body copy: http: unexpected EOF reading trailer\n");
}

}  // namespace
}  // namespace ug::forward::testing
