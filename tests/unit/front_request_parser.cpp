// Request heads into incoming requests: derived fields, framing and refusals.
#include <gtest/gtest.h>

#include <string>

#include "core/quote.hpp"
#include "front/request_parser.hpp"
#include "http_test_source.hpp"

namespace {

using ug::front::BodyFraming;
using ug::front::IncomingRequest;
using ug::front::RefusalKind;

// A compact description of the parsed request.
std::string describe(const IncomingRequest& r) {
  // Chunked and close appear only when set, so an expected text without them also checks that they
  // are off. The order is fixed, as whole strings are compared.
  std::string s = r.method + " " + r.request_target + " " + std::to_string(r.proto_major) + "." +
                  std::to_string(r.proto_minor) + " host=" + r.host + " len=" + std::to_string(r.content_length) +
                  (r.chunked ? " chunked" : "") + (r.close ? " close" : "");
  // Each value gets a bracket of its own, so two fields of one name, X-A: 1 and x-a: 2, show as
  // [X-A=1] [X-A=2] and cannot be confused with one joined value.
  for (const auto& f : r.header)
    for (auto v : f.values) s += " [" + std::string(f.name) + "=" + std::string(v) + "]";
  // Only names are shown: the head declares the trailers, and their values come after the body.
  if (r.has_trailer)
    for (const auto& f : r.trailer) s += " trailer:" + std::string(f.name);
  return s;
}

struct Accepted {
  const char* name;
  std::string head;
  std::string fields;
};

// Fields that decide the host or the framing do not simply stay in the header. Host moves to its
// own member and gives way to the authority of an absolute target; Transfer-Encoding is taken out,
// and a Content-Length beside chunked goes with it; equal repeated lengths become one. A length of
// -1 means that the head does not tell it. HTTP/1.0 closes unless keep-alive is asked for without
// close.
TEST(FrontRequestParser, AcceptedHeads) {
  // Some rows hold leniency that is easy to tighten by accident: a bare LF ends a line, +12 is a
  // length of 12, codings after identity are not looked at, and an empty entry in Trailer is
  // skipped. A folded value is joined with single blanks, so three lines become "one two three". A
  // HEAD request has length 0 even with chunked.
  const Accepted cases[] = {
      {"plain", "GET /a?b HTTP/1.1\r\nHost: example\r\nuser-agent: x\r\n\r\n",
       "GET /a?b 1.1 host=example len=0 [User-Agent=x]"},
      {"LF line ends", "GET / HTTP/1.1\nHost: h\n\n", "GET / 1.1 host=h len=0"},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", "GET / 1.0 host= len=0 close"},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / 1.0 host= len=0 [Connection=Keep-Alive]"},
      {"http/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET / 1.0 host= len=0 close [Connection=keep-alive, close]"},
      {"close token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, CLOSE\r\n\r\n",
       "GET / 1.1 host=h len=0 close [Connection=foo, CLOSE]"},
      {"absolute target wins over Host", "GET http://abs:81/p HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET http://abs:81/p 1.1 host=abs:81 len=0"},
      {"connect authority needs no host", "CONNECT example:443 HTTP/1.1\r\n\r\n",
       "CONNECT example:443 1.1 host=example:443 len=0"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS * 1.1 host=h len=0"},
      {"higher minor version", "GET / HTTP/1.7\r\nHost: h\r\n\r\n", "GET / 1.7 host=h len=0"},
      {"pragma no-cache", "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
       "GET / 1.1 host=h len=0 [Pragma=no-cache] [Cache-Control=no-cache]"},
      {"pragma with cache-control", "GET / HTTP/1.1\r\nHost: h\r\nCache-Control: max-age=1\r\nPragma: no-cache\r\n\r\n",
       "GET / 1.1 host=h len=0 [Cache-Control=max-age=1] [Pragma=no-cache]"},
      {"continuation", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n\ttwo \r\n  three\r\n\r\n",
       "GET / 1.1 host=h len=0 [X-Long=one two three]"},
      {"repeated names", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
       "GET / 1.1 host=h len=0 [X-A=1] [X-A=2]"},
      {"content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +12 \r\n\r\n",
       "POST / 1.1 host=h len=12 [Content-Length=+12]"},
      {"equal content lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\n",
       "POST / 1.1 host=h len=5 [Content-Length=5]"},
      {"chunked drops content length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n",
       "POST / 1.1 host=h len=-1 chunked"},
      {"identity ends the list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, gzip\r\nContent-Length: 2\r\n\r\n",
       "POST / 1.1 host=h len=2 [Content-Length=2]"},
      {"http/1.0 ignores transfer-encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       "POST / 1.0 host= len=3 close [Content-Length=3]"},
      {"HEAD with chunked has no body", "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HEAD / 1.1 host=h len=0"},
      {"HEAD with zero length", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HEAD / 1.1 host=h len=0 [Content-Length=0]"},
      {"declared trailers",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, ,X-B\r\n\r\n",
       "POST / 1.1 host=h len=-1 chunked [Trailer=x-a, ,X-B] trailer:X-A trailer:X-B"},
      {"trailer without chunks is ignored", "POST / HTTP/1.1\r\nHost: h\r\nTrailer: Content-Length\r\n\r\n",
       "POST / 1.1 host=h len=0 [Trailer=Content-Length]"},
      {"connection preface", "PRI * HTTP/2.0\r\n\r\n", "PRI * 2.0 host= len=-1 close"},
      {"empty host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / 1.1 host= len=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and framing are new for each row, so no field of one head can leak into the next.
    IncomingRequest req;
    BodyFraming f;
    auto r = ug::front::parse_request_head(c.head, req, f);
    EXPECT_EQ(r.kind, RefusalKind::none) << r.text;
    EXPECT_EQ(describe(req), c.fields);
  }
}

struct Refused {
  const char* name;
  std::string head;
  RefusalKind kind;
  std::string text;  // checked for named refusals only
};

// Several rows sit right beside a head that the table above accepts, which marks the edge: HEAD
// with length 0 passes and with 1 is refused, 2.0 is taken with PRI * and not with GET *, and two
// equal lengths pass where 1 and 2 do not. Empty input counts as read_failed, while a head cut
// before its blank line is a bad request.
TEST(FrontRequestParser, RefusedHeads) {
  // Just one CR goes with the LF, so a line "chunked" CR CR LF leaves a CR in the value and is
  // refused. Trimming it away would make this parser see a framing that another HTTP parser may
  // not, and the two could then disagree on where the body ends.
  const Refused cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", RefusalKind::named, "missing required Host header"},
      {"two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", RefusalKind::named, "too many Host headers"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RefusalKind::named, "malformed Host header"},
      {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nA@B: 1\r\n\r\n", RefusalKind::named, "invalid header name"},
      {"bad value", "GET / HTTP/1.1\r\nHost: a\r\nA: \x7f\r\n\r\n", RefusalKind::named, "invalid header value"},
      {"tab is fine elsewhere but not DEL", "GET / HTTP/1.1\r\nHost: a\r\nA: x\x7fy\r\n\r\n", RefusalKind::named,
       "invalid header value"},
      // A line ending in CR CR LF keeps a CR in its value.
      {"cr cr lf", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\r\r\n\r\n", RefusalKind::named, "invalid header value"},
      {"cr cr lf after chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\r\n\r\n", RefusalKind::named,
       "invalid header value"},
      {"cr cr lf after a length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\r\n\r\n", RefusalKind::named,
       "invalid header value"},
      {"cr cr lf in a continuation", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\r\n b\r\r\n\r\n", RefusalKind::named,
       "invalid header value"},
      {"cr cr lf on the host line", "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", RefusalKind::named,
       "malformed Host header"},
      // A CR that begins a line belongs to the name: no token, whatever follows.
      {"cr before the first name", "POST /v HTTP/1.1\r\n\rContent-Length: 5\r\nHost: a\r\n\r\n", RefusalKind::named,
       "invalid header name"},
      {"cr before a name after another",
       "POST /v HTTP/1.1\r\nHost: a\r\n\rTransfer-Encoding: chunked\r\n\r\n", RefusalKind::named,
       "invalid header name"},
      {"crs before the last name", "POST /v HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\rContent-Length: 5\r\n\r\n",
       RefusalKind::named, "invalid header name"},
      {"cr before a name and its colon", "GET / HTTP/1.1\r\nHost: a\r\n\r: v\r\n\r\n", RefusalKind::named,
       "invalid header name"},
      {"version 3", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", RefusalKind::named, "unsupported protocol version"},
      {"2.0 without PRI", "GET * HTTP/2.0\r\n\r\n", RefusalKind::named, "unsupported protocol version"},
      {"huge minor", "GET / HTTP/1.1000001\r\nHost: a\r\n\r\n", RefusalKind::bad_request, ""},
      {"no version", "GET /\r\n\r\n", RefusalKind::bad_request, ""},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", RefusalKind::bad_request, ""},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", RefusalKind::bad_request, ""},
      {"empty target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", RefusalKind::bad_request, ""},
      {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       RefusalKind::unsupported_te, ""},
      {"double chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,chunked\r\n\r\n",
       RefusalKind::bad_request, ""},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       RefusalKind::bad_request, ""},
      {"HEAD with length", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n", RefusalKind::bad_request, ""},
      {"length too big", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
       RefusalKind::bad_request, ""},
      {"bad trailer key", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: a, trailer\r\n\r\n",
       RefusalKind::bad_request, ""},
      {"missing colon", "GET / HTTP/1.1\r\nHost: a\r\nbroken\r\n\r\n", RefusalKind::bad_request, ""},
      {"leading continuation", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", RefusalKind::bad_request, ""},
      {"cut short", "GET / HTTP/1.1\r\nHost: a\r\n", RefusalKind::bad_request, ""},
      {"nothing at all", "", RefusalKind::read_failed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingRequest req;
    BodyFraming f;
    auto r = ug::front::parse_request_head(c.head, req, f);
    EXPECT_EQ(r.kind, c.kind) << r.text;
    // For the other kinds the text is only printed on a failure, not compared.
    if (c.kind == RefusalKind::named) {
      EXPECT_EQ(r.text, c.text);
    }
  }
}

// Both Transfer-Encoding and Content-Length: served as the codings say, and
// marked so the connection closes after the answer.
TEST(FrontRequestParser, BothFramingHeadersCloseAfterTheAnswer) {
  // close_after is apart from the request's own close: the first row expects no close in the
  // description and still close_after true. What sets it is that both headers are present, even
  // where the coding has no say, as in HTTP/1.0, or where there is no body, as with HEAD.
  struct C {
    const char* name;
    std::string head;
    std::string fields;
    bool close_after;
  } cases[] = {
      {"chunked and length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / 1.1 host=h len=-1 chunked", true},
      {"identity and length", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
       "POST / 1.1 host=h len=3 [Content-Length=3]", true},
      {"http/1.0 coding and length", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "POST / 1.0 host= len=3 close [Content-Length=3]", true},
      {"HEAD chunked and length", "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HEAD / 1.1 host=h len=0", true},
      {"chunked alone", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / 1.1 host=h len=-1 chunked", false},
      {"length alone", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n",
       "POST / 1.1 host=h len=3 [Content-Length=3]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingRequest req;
    BodyFraming f;
    auto r = ug::front::parse_request_head(c.head, req, f);
    EXPECT_EQ(r.kind, RefusalKind::none) << r.text;
    EXPECT_EQ(describe(req), c.fields);
    EXPECT_EQ(f.close_after, c.close_after);
  }
}

// Whether the parser, given just these bytes and then an end, asks its
// source for more before it accepts or refuses the head.
bool parser_asks_for_more(const std::string& bytes) {
  ugtest::ScriptSource src = ugtest::ScriptSource::whole(bytes);
  ug::BufferedReader in(src);
  IncomingRequest req;
  BodyFraming f;
  auto parse = [](ug::BufferedReader& in, IncomingRequest& req, BodyFraming& f) -> ug::awaitable<void> {
    (void)co_await ug::front::read_request_head(in, req, f);
  };
  // The source never waits: the parse runs to its end right here.
  ug::detach(parse(in, req, f)).resume();
  // The read that fetches the bytes does not count as asking for more. With empty input there is
  // nothing to fetch, so the first read is already such a request: the limit is 0 reads there and
  // 1 elsewhere.
  return src.reads > (bytes.empty() ? 0 : 1);
}

// The check may say no although the parser would wait, which merely hands the bytes over early; a
// wrong yes would hold back an answer that is already decided. So only a yes is compared with the
// parser here.
TEST(FrontRequestParser, HeadNeedsMoreOnlyWhereTheParserWaits) {
  // Every prefix of these heads: where the check says "wait", the parser
  // too would have waited, so waiting first never delays an answer.
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n",
      "GET / HTTP/1.0\n\n",
      "POST /p HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n\tcontinued\r\n b\r\nContent-Length: 0\r\n\r\nbody",
      "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "BAD\r\nHost: h\r\n\r\n",
      "GET / HTTP/9\r\nHost: h\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNo\r\n Colon: here\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n:empty name\r\n\r\n",
  };
  for (const std::string& head : heads) {
    // The bound is inclusive: n = 0 tries the empty prefix and n = head.size() the whole head. The
    // 16 bytes of the second head give 17 prefixes.
    for (std::size_t n = 0; n <= head.size(); ++n) {
      std::string prefix = head.substr(0, n);
      if (ug::front::head_needs_more(prefix)) {
        EXPECT_TRUE(parser_asks_for_more(prefix)) << ug::quote(prefix);
      }
    }
    // Each of these heads, when whole, can be accepted or refused, so a wait here could last for
    // good if the client sends no more.
    EXPECT_FALSE(ug::front::head_needs_more(head)) << ug::quote(head);
  }

  // And it does say "wait" for the ordinary shapes of a head in parts.
  const std::string waits[] = {
      "",
      "GET / HT",
      "GET / HTTP/1.1\r",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: xx",
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r",
      "GET / HTTP/1.1\r\nNoColonYet\r\n",
      "GET / HTTP/1.1\r\nNo\r\n Colon: yet\r\n",
  };
  // Without this direction a check that always says no would pass the loop above. A line without a
  // colon still waits, as the next line may continue it: "No" followed by " Colon: yet" is one
  // field.
  for (const std::string& w : waits) EXPECT_TRUE(ug::front::head_needs_more(w)) << ug::quote(w);
  // A full read buffer is the parser's to handle, whatever it holds.
  EXPECT_FALSE(ug::front::head_needs_more(std::string(ug::BufferedReader::kSize, 'a')));
}

}  // namespace

namespace {

// What the streaming parser makes of these bytes, handed out a byte per
// read and then an end: the refusal and the request.
std::string streamed(const std::string& bytes) {
  // With one byte per read every boundary is a cut: between CR and LF, before a continuation,
  // inside a name. State that does not survive from one read to the next would show as a
  // difference from in_memory().
  ugtest::ScriptSource src = ugtest::ScriptSource::bytewise(bytes);
  ug::BufferedReader in(src);
  IncomingRequest req;
  BodyFraming f;
  ug::front::Refusal out;
  // The lambda captures nothing and takes its state as parameters, because a coroutine's frame
  // keeps its parameters but not the lambda's captures. The references stay valid as the locals
  // they name outlive the run.
  auto parse = [](ug::BufferedReader& in, IncomingRequest& req, BodyFraming& f,
                  ug::front::Refusal& out) -> ug::awaitable<void> {
    out = co_await ug::front::read_request_head(in, req, f);
    // Reading and checking are separate steps for a stream, while in_memory() gets its verdict
    // from one call. The check runs only when reading refused nothing, so the first reason is the
    // one reported.
    if (!out) out = ug::front::check_request_head(req, f);
  };
  ug::detach(parse(in, req, f, out)).resume();
  // The request is described even after a refusal, so both ways must also agree on how far it was
  // filled in.
  return std::to_string(static_cast<int>(out.kind)) + " " + out.text + " | " + describe(req);
}

std::string in_memory(const std::string& bytes) {
  IncomingRequest req;
  BodyFraming f;
  ug::front::Refusal out = ug::front::parse_request_head(bytes, req, f);
  // The layout must stay the same as in streamed(), since the two strings are compared as they
  // are.
  return std::to_string(static_cast<int>(out.kind)) + " " + out.text + " | " + describe(req);
}

// The head parsed from bytes in memory (no reader, no loop) and the head
// read a byte at a time from a stream agree: in what they accept, in what
// they refuse and why, and where the stream ends too early.
TEST(FrontRequestParser, InMemoryAgreesWithTheStream) {
  // Besides plain good and bad heads, one has two faults (a control byte in the target and a
  // continuation before the first field), one has body bytes after its blank line, and one has a
  // value of 5000 bytes.
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: h\r\nX-Long: a\r\n\tcontinued\r\n b\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.0\n\n",
      "",
      "GET / HT",
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNo\r\n Colon\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nNo\r\n Colon: here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r\r\n\r\n",
      "BAD\r\nHost: h\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n Host: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\rContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'v') + "\r\n\r\n",
  };
  for (const std::string& head : heads) EXPECT_EQ(in_memory(head), streamed(head)) << ug::quote(head);
  // Many fields: more than the scanner lists, taken all the same.
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Each value has two blanks before it and one after, so the trimming is compared too. With Host
  // this makes 71 fields.
  for (int i = 0; i < 70; ++i) many += "X-" + std::to_string(i) + ":  v" + std::to_string(i) + " \r\n";
  many += "\r\n";
  EXPECT_EQ(in_memory(many), streamed(many));
}

// Kept across the reads of one head, the wait looks only at what is new and
// says what a fresh look at all the bytes says, at every cut.
TEST(FrontRequestParser, HeadWaitKeptAcrossReadsAgrees) {
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n",
      "BAD\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNo\r\n Colon: here\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nNoColon\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
  };
  for (const std::string& head : heads) {
    // One wait serves all prefixes of a head and is fed them in growing order. What it keeps from
    // one call holds for the next only because the earlier bytes do not change.
    ug::front::HeadWait wait;
    for (std::size_t n = 0; n <= head.size(); ++n) {
      const std::string prefix = head.substr(0, n);
      // Each prefix is a new string, so the wait may keep positions but nothing that points into
      // the bytes.
      EXPECT_EQ(wait.needs_more(prefix), ug::front::head_needs_more(prefix)) << ug::quote(prefix);
    }
    // Each whole head ends with the answer no, and what was kept of it must not colour the next
    // one: after the reset a request line alone has to wait again.
    wait.reset();
    EXPECT_TRUE(wait.needs_more("GET / HTTP/1.1\r\n")) << "after reset";
  }
}

}  // namespace
