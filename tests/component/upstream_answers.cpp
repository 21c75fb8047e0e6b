// Answers as the upstream client reads them: a table of raw answers with
// the outcome or the error text each one gives.
#include <gtest/gtest.h>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;
using ug::upstream::Response;

namespace {

// One row of the table. Rows are filled by position and may stop early, so a row that expects a
// failure gives just name, raw and err. A new field belongs at the end, or the existing rows
// shift.
struct AnswerCase {
  const char* name;
  std::string raw;             // sent after the request head, then the server closes
  // A row with text here is compared on the error alone; its status, body, body_err and check are
  // not looked at.
  std::string err = {};        // exchange error; empty: success
  int status = 0;
  std::string body = {};
  // Error met while reading the body, after the head was accepted. The bytes before it still
  // count: a declared length of 10 with "abc" sent expects body "abc" and "unexpected EOF" here.
  std::string body_err = {};
  // Runs last, and just for rows that succeed, so it may rely on a response being there.
  std::function<void(const Response&)> check = {};
  // Last because one row alone sets it: with HEAD, a declared length of 42 and no body bytes is a
  // complete answer, not one cut short.
  std::string method = "GET";
};

// Stops before the blank line that ends a head, so a row can add more header lines or close the
// head with "\r\n". The status line with its line end is 17 bytes, which is why substr(0, 17) lets
// a row supply its own Transfer-Encoding.
std::string chunked_hdr = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";

TEST(Answers, Table) {
  std::vector<AnswerCase> cases = {
      {"plain length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", 200, "hello", ""},
      {"two-digit status code", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"signed code", "HTTP/1.1 -01 X\r\n\r\n", "malformed HTTP status code \"-01\""},
      {"no blank", "HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"bad version", "HTP/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTP/1.1\""},
      {"version number too large", "HTTP/1.1000001 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.1000001\""},
      {"end inside the status line", "HTTP/1.1 200", "unexpected EOF"},
      {"end inside the header block", "HTTP/1.1 200 OK\r\nA: b\r\n", "unexpected EOF"},
      {"missing colon", "HTTP/1.1 200 OK\r\nbad line\r\n\r\n", "malformed MIME header: missing colon: \"bad line\""},
      {"nothing at all on a new connection", "", "EOF"},
      {"unsupported coding", chunked_hdr.substr(0, 17) + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"chunked twice", chunked_hdr.substr(0, 17) + "Transfer-Encoding: chunked, chunked\r\n\r\n",
       "too many transfer encodings \"chunked,chunked\""},
      {"chunked wins over Content-Length",
       chunked_hdr + "Content-Length: 10\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "", 200, "abc", "",
       [](const Response& r) {
         EXPECT_FALSE(r.header.has("Content-Length"));
         EXPECT_TRUE(r.chunked);
       }},
      {"equal lengths merged", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\nhello", "", 200,
       "hello", "", [](const Response& r) { EXPECT_EQ(r.header.values("Content-Length").size(), 1u); }},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       "http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", "bad Content-Length \"5x\""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "bad Content-Length \"-5\""},
      {"HTTP/1.0 runs until close", "HTTP/1.0 200 OK\r\n\r\nall of it", "", 200, "all of it", "",
       [](const Response& r) { EXPECT_TRUE(r.close); }},
      {"close token", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", "", 200, "hello", "",
       [](const Response& r) {
         EXPECT_FALSE(r.header.has("Connection"));
         EXPECT_TRUE(r.close);
       }},
      {"chunk extension on the last chunk", chunked_hdr + "\r\n2;a=b\r\nhi\r\n0;ext=1\r\n\r\n", "", 200, "hi", ""},
      {"17 hex digits", chunked_hdr + "\r\n00000000000000001\r\n", "", 200, "", "http chunk length too large"},
      {"end right after chunk data", chunked_hdr + "\r\n2\r\nhi", "", 200, "hi",
       "http: unexpected EOF reading trailer"},
      {"declared length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", 200, "abc",
       "unexpected EOF"},
      {"Pragma no-cache", "HTTP/1.1 204 No Content\r\nPragma: no-cache\r\n\r\n", "", 204, "", "",
       [](const Response& r) { EXPECT_EQ(r.header.get("Cache-Control"), "no-cache"); }},
      {"trailers declared and delivered",
       chunked_hdr + "Trailer: X-A, x-b\r\n\r\n1\r\nz\r\n0\r\nX-A: 1\r\nX-C: 3\r\n\r\n", "", 200, "z", "",
       [](const Response& r) {
         EXPECT_FALSE(r.header.has("Trailer"));
         EXPECT_EQ(r.trailer.get("X-A"), "1");
         EXPECT_TRUE(r.trailer.has("X-B"));
         EXPECT_EQ(r.trailer.get("X-C"), "3");
       }},
      {"forbidden trailer name", chunked_hdr + "Trailer: content-length\r\n\r\n0\r\n\r\n",
       "bad trailer key \"Content-Length\""},
      {"Trailer kept without chunking", "HTTP/1.1 200 OK\r\nTrailer: X\r\nContent-Length: 0\r\n\r\n", "", 200, "", "",
       [](const Response& r) {
         EXPECT_TRUE(r.header.has("Trailer"));
         EXPECT_TRUE(r.trailer.empty());
       }},
      {"HEAD keeps the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", "", 200, "", "",
       [](const Response& r) { EXPECT_EQ(r.content_length, 42); }, "HEAD"},
      {"five interim answers", [] {
         std::string s;
         for (int i = 0; i < 5; ++i) s += "HTTP/1.1 102 Processing\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }(),
       "", 200, "ok", ""},
      {"six interim answers", [] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += "HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
       }(),
       std::string(ug::upstream::kClientPrefix) + ": too many 1xx informational responses"},
      {"status below 100 ends the head", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", "", 99, "", ""},
  };
  for (auto& c : cases) {
    std::string raw = c.raw;
    ScriptServer server([raw](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.send(raw);
    });
    ug::Loop io;
    Client client(settings_for(server.port()));
    Request r = get_request(c.method);
    r.header.add("Accept-Encoding", "identity");
    Fetched f = fetch(io, client, r);
    ASSERT_TRUE(f.done) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(f.err.text, c.err) << c.name;
      EXPECT_FALSE(f.resp) << c.name;
      continue;
    }
    ASSERT_FALSE(f.err) << c.name << ": " << f.err.text;
    ASSERT_TRUE(f.resp) << c.name;
    EXPECT_EQ(f.resp->status, c.status) << c.name;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.body_err.text, c.body_err) << c.name;
    if (c.check) c.check(*f.resp);
  }
}

// The head budget counts every byte read while a head is read, and starts
// anew with each interim answer.
TEST(Answers, HeadBudget) {
  auto big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  auto small_interim = "HTTP/1.1 102 Processing\r\nX-Pad: " + std::string(150, 'b') + "\r\n\r\n";
  auto small_final = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(150, 'c') + "\r\nContent-Length: 0\r\n\r\n";
  for (bool over : {true, false}) {
    std::string raw = over ? big : small_interim + small_final;
    ScriptServer server([raw](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.send(raw.substr(0, raw.size() / 2));
      co_await ug::sleep_for(20ms);  // let the halves arrive apart
      co_await p.send(raw.substr(raw.size() / 2));
      co_await p.read_head(500ms);
    });
    ug::Loop io;
    auto s = settings_for(server.port());
    s.max_response_header_bytes = 256;
    Client client(s);
    Request r = get_request();
    Fetched f = fetch(io, client, r);
    if (over) {
      EXPECT_EQ(f.err.text, std::string(ug::upstream::kClientPrefix) +
                                ": server response headers exceeded 256 bytes; aborted");
    } else {
      EXPECT_FALSE(f.err) << f.err.text;
    }
  }
}

}  // namespace
