// The upstream message format without sockets: request targets on the
// request line, and status lines and framing rules of answer heads.
#include <gtest/gtest.h>

#include "upstream/message.hpp"

using ug::upstream::BodyKind;
using ug::upstream::Request;
using ug::upstream::Response;

namespace {

// Builds the full request head and keeps the text before the first CRLF, so header fields do not
// affect the comparison.
std::string request_line(const Request& r) {
  std::string out;
  ug::upstream::append_request_head(out, r, false);
  return out.substr(0, out.find("\r\n"));
}

TEST(RequestTarget, Forms) {
  struct C {
    const char* name;
    // Set directly instead of through the parser, which allows pairs that do not match. raw_path
    // is used when it decodes to path: "/a%27b" gives "/a'b" and goes out as sent, but "/a%20c"
    // gives "/a c", so "/a b" is escaped afresh. "/a%zz" does not decode, and its percent sign
    // becomes %25.
    std::string opaque, path, raw_path, raw_query;
    bool force_query;
    const char* want;
  } cases[] = {
      {"opaque with authority gets the scheme", "//other/p", "", "", "", false, "GET http://other/p HTTP/1.1"},
      {"plain opaque", "x/y", "", "", "q=1", false, "GET x/y?q=1 HTTP/1.1"},
      {"asterisk", "", "*", "", "", false, "GET * HTTP/1.1"},
      {"empty path", "", "", "", "", false, "GET / HTTP/1.1"},
      {"empty path, empty query kept", "", "", "", "", true, "GET /? HTTP/1.1"},
      {"high bytes in upper-case hex", "", "/\xc3\xa9", "", "", false, "GET /%C3%A9 HTTP/1.1"},
      {"client escaping that does not decode to the path", "", "/a b", "/a%20c", "", false, "GET /a%20b HTTP/1.1"},
      {"client escaping with a bad escape", "", "/a%zz", "/a%zz", "", false, "GET /a%25zz HTTP/1.1"},
      {"client escaping kept", "", "/a'b", "/a%27b", "", false, "GET /a%27b HTTP/1.1"},
  };
  for (auto& c : cases) {
    Request r;
    // Scheme and host are the same for every case, yet they stay off the request line unless the
    // opaque part starts with "//", which takes the scheme.
    r.target.scheme = "http";
    r.target.host = "127.0.0.1:8080";
    r.target.opaque = c.opaque;
    r.target.path = c.path;
    r.target.raw_path = c.raw_path;
    r.target.raw_query = c.raw_query;
    r.target.force_query = c.force_query;
    r.host = "h";
    EXPECT_EQ(request_line(r), c.want) << c.name;
  }
}

TEST(AnswerHead, StatusLinesAndFraming) {
  struct C {
    const char* name;
    const char* status_line;
    std::vector<std::pair<const char*, const char*>> fields;
    // Empty when the head is accepted; otherwise the exact error text, from either of the two
    // parsing steps.
    const char* err;
    int status;
    // Keeps the code as it was written, so "+20 X" stays whole while status is 20. Extra blanks
    // before the code are dropped.
    const char* text;
    // none also stands for a declared length of 0. Status 304 gives none even with a
    // Content-Length of 10.
    BodyKind kind;
    // True where the connection cannot serve another request: a body that runs until close, a
    // "close" among the Connection values, or version 0.9 without keep-alive.
    bool close;
  } cases[] = {
      {"blanks before the code", "HTTP/1.1   200 OK", {{"Content-Length", "1"}}, "", 200, "200 OK", BodyKind::length,
       false},
      {"no reason phrase", "HTTP/1.1 204", {}, "", 204, "204", BodyKind::none, false},
      {"signed code", "HTTP/1.1 +20 X", {{"Content-Length", "0"}}, "", 20, "+20 X", BodyKind::none, false},
      {"other version numbers", "HTTP/2.0 200 OK", {{"Content-Length", "0"}}, "", 200, "200 OK", BodyKind::none,
       false},
      {"version without minor", "HTTP/1 200 OK", {}, "malformed HTTP version \"HTTP/1\"", 0, "", BodyKind::none, false},
      {"four-digit code", "HTTP/1.1 2000 OK", {}, "malformed HTTP status code \"2000\"", 0, "", BodyKind::none, false},
      {"HTTP/1.0 ignores the coding", "HTTP/1.0 200 OK",
       {{"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"Content-Length", "3"}}, "", 200, "200 OK",
       BodyKind::length, false},
      {"HTTP/1.0 close wins", "HTTP/1.0 200 OK", {{"Connection", "keep-alive, close"}, {"Content-Length", "3"}}, "",
       200, "200 OK", BodyKind::length, true},
      {"version 0 closes", "HTTP/0.9 200 OK", {{"Content-Length", "3"}}, "", 200, "200 OK", BodyKind::length, true},
      {"identity ends the scan", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "identity, gzip"}}, "", 200, "200 OK",
       BodyKind::until_close, true},
      {"pieces trimmed and lower-cased", "HTTP/1.1 200 OK", {{"Transfer-Encoding", " Chunked "}}, "", 200, "200 OK",
       BodyKind::chunked, false},
      {"empty piece", "HTTP/1.1 200 OK", {{"Transfer-Encoding", "chunked,"}}, "unsupported transfer encoding: \"\"", 0,
       "", BodyKind::none, false},
      {"304 has no body", "HTTP/1.1 304 Not Modified", {{"Content-Length", "10"}}, "", 304, "304 Not Modified",
       BodyKind::none, false},
      {"length too large", "HTTP/1.1 200 OK", {{"Content-Length", "9223372036854775808"}},
       "bad Content-Length \"9223372036854775808\"", 0, "", BodyKind::none, false},
  };
  for (auto& c : cases) {
    Response r;
    ug::Error e = ug::upstream::parse_status_line(c.status_line, r);
    // Stays none when the status line is refused, which is what the error rows expect.
    BodyKind kind = BodyKind::none;
    if (!e) {
      for (auto& [n, v] : c.fields) r.header.add(n, v);
      // Framing depends on the version and status already parsed into r as well as on the fields,
      // so both must be in place first. HTTP/1.0, for example, ignores chunked and uses the
      // length. The refused length 9223372036854775808 is 2^63, one more than a signed 64-bit
      // integer holds.
      e = ug::upstream::finish_answer_head(r, "GET", kind);
    }
    EXPECT_EQ(e.text, c.err) << c.name;
    if (*c.err) continue;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.status_text, c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(r.close, c.close) << c.name;
    // The coding is expressed by kind from here on, so the field is gone from every accepted head,
    // even where HTTP/1.0 ignored it.
    EXPECT_FALSE(r.header.has("Transfer-Encoding")) << c.name;
  }
}

}  // namespace
