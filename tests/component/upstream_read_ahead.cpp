// Answers that arrive with one socket read larger than the read buffer.
//
// A connection whose previous answer took more than one read reads ahead:
// one read fills the 4096-byte read buffer and a second block behind it.
// What the body stream delivers, the errors, the buffer's limits, the bytes
// seen as unsolicited behind an answer and the reuse of the connection must
// be the same as with reads of the buffer alone. Each case runs as the
// second answer on a connection, after an answer of 6000 bytes, and is sent
// with one write so that it arrives in one piece.
#include <gtest/gtest.h>

#include "component/upstream_fixture.hpp"
#include "core/buffered_reader.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;
using ug::upstream::Response;

namespace {

constexpr std::size_t kBuf = ug::BufferedReader::kSize;

// A head of exactly `size` bytes: `lines` (status line and fields, each
// ending in CRLF), an X-Pad field, the empty line.
// With a size too small for the lines, the X-Pad value is empty.
std::string head_of(const std::string& lines, std::size_t size) {
  const std::size_t fixed = lines.size() + std::string_view("X-Pad: \r\n\r\n").size();
  return lines + "X-Pad: " + std::string(size > fixed ? size - fixed : 0, 'p') + "\r\n\r\n";
}

std::string length_head(std::size_t body, std::size_t size) {
  return head_of("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n", size);
}

// Bytes that differ from one position to the next, so a byte lost, doubled
// or moved shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

std::string chunk(const std::string& data, std::string ext = "") {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", data.size());
  return std::string(hex) + ext + "\r\n" + data + "\r\n";
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
const std::string kWarm = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + std::string(6000, 'w');
const std::string kAfter = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter";

struct Case {
  const char* name;
  std::string raw;              // the whole answer and what follows it, in one write
  std::string body;
  std::string body_err = {};
  bool reused = true;           // the next request goes out on the same connection
  std::string log = {};         // expected part of the log; empty: no unsolicited line
  std::function<void(const Response&)> check = {};
  bool close_after = false;     // the upstream closes once the answer is out
  bool offer_gzip = false;      // the client lets the upstream client offer compression
};

std::vector<Case> cases() {
  const std::string b3796 = pattern(3796, 1), b4096 = pattern(4096, 2), b3897 = pattern(3897, 3);
  const std::string c3000 = pattern(3000, 4), c1000 = pattern(1000, 5), c3986 = pattern(3986, 6);
  const std::string c500 = pattern(500, 7), u6000 = pattern(6000, 8), g = pattern(20000, 9);
  const std::string junk = [] {
    std::string j;
    for (int i = 0; i < 75; ++i) j += "JUNK";
    return j;
  }();
  const std::string gz = gzip(g);
  static const std::string long_pad(6000 - length_head(100, 0).size(), 'p');
  const std::string long_body = pattern(100000, 10);
  return {
      {"head and body fill the buffer exactly", length_head(3796, 300) + b3796, b3796},
      {"the body crosses the end of the buffer", length_head(4096, 232) + b4096, b4096},
      {"only the body's last byte lies beyond the buffer", length_head(3897, 200) + b3897, b3897},
      {"the head fills the buffer, the body lies beyond it", length_head(1000, kBuf) + b4096.substr(0, 1000),
       b4096.substr(0, 1000)},
      {"the empty line after the head straddles the end of the buffer", length_head(50, kBuf + 1) + b3796.substr(0, 50),
       b3796.substr(0, 50)},
      {"a header line longer than the buffer", length_head(100, 6000) + b3796.substr(0, 100), b3796.substr(0, 100),
       "", true, "", [](const Response& r) { EXPECT_EQ(r.header.get("X-Pad"), long_pad); }},
      {"Content-Length 0 with a head that fills the buffer", length_head(0, kBuf), ""},
      {"bytes behind the body, in the buffer and beyond it", length_head(3700, 300) + b3796.substr(0, 3700) + junk,
       b3796.substr(0, 3700), "", false, "starting with \"" + junk + "\"; err=<nil>"},
      {"bytes behind the body, all beyond the buffer", length_head(3796, 300) + b3796 + "HELLO", b3796, "", false,
       "starting with \"HELLO\"; err=<nil>"},
      {"a 408 notice behind the body, beyond the buffer",
       length_head(4000, 200) + b4096.substr(0, 4000) + "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n",
       b4096.substr(0, 4000), "", false},
      {"bytes behind an answer without a body", length_head(0, 4090) + junk, "", "", false,
       "starting with \"" + junk + "\"; err=<nil>"},
      {"chunks across the end of the buffer, the trailer beyond it",
       head_of(kChunkedHead, 100) + chunk(c3000) + chunk(c1000) + "0\r\nX-T: v\r\n\r\n", c3000 + c1000, "", true, "",
       [](const Response& r) { EXPECT_EQ(r.trailer.get("X-T"), "v"); }},
      {"a chunk-size line straddling the end of the buffer",
       head_of(kChunkedHead, 100) + chunk(c3986) + chunk(c500, ";ext=abc") + "0\r\n\r\n", c3986 + c500},
      {"a chunk-size line of more than 4096 bytes",
       head_of(kChunkedHead, 100) + chunk("z", ";" + std::string(4200, 'e')) + "0\r\n\r\n", "", "header line too long",
       false},
      {"a trailer section longer than the buffer",
       head_of(kChunkedHead, 100) + chunk(c1000) + "0\r\nX-Long: " + std::string(4200, 't') + "\r\n\r\n", c1000,
       "http: suspiciously long trailer after chunked body", false},
      {"an interim answer and the final head across the end of the buffer",
       head_of("HTTP/1.1 102 Processing\r\n", 3000) + length_head(10, 1500) + "0123456789", "0123456789"},
      {"a body until close crossing the end of the buffer", "HTTP/1.0 200 OK\r\n\r\n" + u6000, u6000, "", false, "", {},
       true},
      {"a long declared body, read on past the read-ahead", length_head(100000, 200) + long_body, long_body},
      {"a declared length cut short beyond the buffer", length_head(5000, 200) + b4096, b4096, "unexpected EOF", false,
       "", {}, true},
      {"a compressed body across the end of the buffer",
       head_of("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n",
               300) +
           gz,
       g, "", true, "", [](const Response& r) { EXPECT_TRUE(r.uncompressed); }, false, true},
  };
}

TEST(ReadAhead, AnswersInOneReadAreRelayedUnchanged) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served{0};
    ScriptServer server([&c, &served](Peer& p) -> ug::awaitable<void> {
      for (;;) {
        std::string head = co_await p.read_head();
        if (head.empty()) co_return;
        int k = served++;
        if (k == 0) {
          co_await p.send(kWarm);
        } else if (k == 1) {
          co_await p.send(c.raw);
          if (c.close_after) co_return;
        } else {
          co_await p.send(kAfter);
        }
      }
    });
    StderrCapture cap;
    {
      ug::Loop io;
      Client client(settings_for(server.port()));
      auto request = [&c] {
        Request r = get_request();
        if (!c.offer_gzip) r.header.add("Accept-Encoding", "identity");
        return r;
      };
      Request r0 = request();
      Fetched warm = fetch(io, client, r0);
      ASSERT_TRUE(warm.done);
      ASSERT_FALSE(warm.err) << warm.err.text;
      EXPECT_EQ(warm.body, std::string(6000, 'w'));

      Request r1 = request();
      Fetched f = fetch(io, client, r1);
      ASSERT_TRUE(f.done);
      ASSERT_FALSE(f.err) << f.err.text;
      ASSERT_TRUE(f.resp);
      EXPECT_TRUE(f.body == c.body) << f.body.size() << " bytes, want " << c.body.size();
      EXPECT_EQ(f.body_err.text, c.body_err);
      if (c.check) c.check(*f.resp);

      // The next request: on the same connection when the answer left it
      // reusable, else on a new one; never disturbed by what came before.
      Request r2 = request();
      Fetched next = fetch(io, client, r2);
      ASSERT_TRUE(next.done);
      EXPECT_FALSE(next.err) << next.err.text;
      EXPECT_EQ(next.body, "after");
      EXPECT_EQ(server.accepted(), c.reused ? 1 : 2);
    }
    std::string log = cap.text();
    cap.restore();
    if (c.log.empty()) {
      EXPECT_EQ(log.find("Unsolicited"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel " + c.log), std::string::npos) << log;
    }
  }
}

}  // namespace
