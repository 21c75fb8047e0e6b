// The upstream message format without sockets: request targets on the
// request line, what the exchange takes from a request, status lines and
// framing rules of answer heads, and the reading of the final head.
#include <gtest/gtest.h>

#include "core/quote.hpp"
#include "http_test_source.hpp"
#include "upstream/message.hpp"

using ug::upstream::BodyKind;
using ug::upstream::Request;
using ug::upstream::Response;

namespace {

// Cuts the head at its first line end. The false means no gzip offer, which would add a field
// below that line and not change the line itself.
std::string request_line(const Request& r) {
  std::string out;
  ug::upstream::append_request_head(out, r, false);
  return out.substr(0, out.find("\r\n"));
}

// Pins which field wins: a non-empty opaque part is used in place of the path, and the query is
// added to either.
TEST(RequestTarget, Forms) {
  struct C {
    const char* name;
    // raw_path is used only if it decodes to path. "/a%20c" decodes to "/a c", not "/a b", so path
    // is escaped instead; "/a%zz" does not decode at all, so the "%" in path becomes %25.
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
    r.target.scheme = "http";
    // This address appears in none of the wanted lines. The usual form leaves the host out, and
    // for "//other/p" the host comes from the opaque text with just the scheme put in front.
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

// Runs the two steps that turn a head into an answer, without a reader: the status line first,
// then the framing rules over the fields.
TEST(AnswerHead, StatusLinesAndFraming) {
  struct C {
    const char* name;
    const char* status_line;
    std::vector<std::pair<const char*, const char*>> fields;
    // Empty means the head is accepted. For a refused head the remaining columns are placeholders
    // that are not compared.
    const char* err;
    // The code takes three characters and a sign may be one of them, so "+20" gives 20, while
    // "2000" is refused.
    int status;
    // Keeps the code as written with its reason, less the blanks before it. With no reason it is
    // the bare code, "204".
    const char* text;
    // A length of 0 counts as none, and so do 204 and 304 whatever their length says. With
    // "identity, gzip" the scan stops at identity and no length is given, so the body runs until
    // the connection closes.
    BodyKind kind;
    // True when the connection cannot serve another request: the answer says close, its version is
    // 0.9, or its body ends with the connection.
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
    // Fills status and version, which the framing rules need: HTTP/1.0 ignores the transfer coding
    // and falls back to Content-Length.
    ug::Error e = ug::upstream::parse_status_line(c.status_line, r);
    BodyKind kind = BodyKind::none;
    if (!e) {
      for (auto& [n, v] : c.fields) r.header.add(n, v);
      // Must come after the fields are added, since it settles kind and close from them. A length
      // of 9223372036854775808 is 2^63, one more than a signed 64-bit number holds, and is refused
      // here.
      e = ug::upstream::finish_answer_head(r, "GET", kind);
    }
    EXPECT_EQ(e.text, c.err) << c.name;
    if (*c.err) continue;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.status_text, c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(r.close, c.close) << c.name;
    // The field is gone from accepted answers, also from the HTTP/1.0 one whose coding was
    // ignored, so the header does not contradict the framing that was chosen.
    EXPECT_FALSE(r.header.has("Transfer-Encoding")) << c.name;
  }
}

// What the exchange takes from the request besides its head: the body's
// framing and end, the gzip offer and the expect-continue wait.
TEST(RequestPlan, Table) {
  using ug::upstream::Framing;
  struct C {
    const char* name;
    const char* method;
    // The wait for a 100 needs three things: minor version 1, a body, and an Expect field, matched
    // without regard to case. The rows take away the version and the body in turn.
    int minor;
    bool body, chunked;
    // -1 goes with a chunked body, whose size is not known beforehand.
    std::int64_t length;
    std::vector<std::pair<const char*, const char*>> fields, trailer;
    Framing framing;
    // Gzip is offered unless the method is HEAD or the client sent its own Accept-Encoding or
    // Range.
    bool gzip, cont;
    // The bytes that end a chunked body: "0", the trailer fields, then an empty line. For other
    // framings there is nothing to send after the body, so it is empty.
    const char* last_chunk;
  } cases[] = {
      {"plain GET", "GET", 1, false, false, 0, {}, {}, Framing::none, true, false, ""},
      {"HEAD gets no offer", "HEAD", 1, false, false, 0, {}, {}, Framing::none, false, false, ""},
      {"client's Accept-Encoding", "GET", 1, false, false, 0, {{"Accept-Encoding", "br"}}, {}, Framing::none, false,
       false, ""},
      {"client's Range", "GET", 1, false, false, 0, {{"Range", "bytes=0-1"}}, {}, Framing::none, false, false, ""},
      {"sized body", "PUT", 1, true, false, 5, {}, {}, Framing::length, true, false, ""},
      {"expect-continue with a body", "PUT", 1, true, false, 5, {{"Expect", "100-Continue"}}, {}, Framing::length,
       true, true, ""},
      {"expect-continue from HTTP/1.0", "PUT", 0, true, false, 5, {{"Expect", "100-continue"}}, {}, Framing::length,
       true, false, ""},
      {"expect-continue without a body", "GET", 1, false, false, 0, {{"Expect", "100-continue"}}, {}, Framing::none,
       true, false, ""},
      {"chunked body", "POST", 1, true, true, -1, {}, {}, Framing::chunked, true, false, "0\r\n\r\n"},
      {"chunked body with its trailer", "POST", 1, true, true, -1, {}, {{"X-Sum", "abc"}}, Framing::chunked, true,
       false, "0\r\nX-Sum: abc\r\n\r\n"},
  };
  for (const C& c : cases) {
    // The request holds a plain pointer to this source, so it is declared first and lives as long
    // as the request does.
    ugtest::ScriptSource body;
    Request r;
    r.method = c.method;
    r.proto_minor = c.minor;
    r.target.path = "/";
    r.host = "h";
    r.body = c.body ? &body : nullptr;
    r.chunked = c.chunked;
    r.content_length = c.length;
    for (auto& [n, v] : c.fields) r.header.add(n, v);
    for (auto& [n, v] : c.trailer) r.trailer.add(n, v);
    std::string head;
    // Does two jobs in one call: it writes the head into the string and returns the facts about
    // the body.
    ug::upstream::RequestPlan p = ug::upstream::plan_request(r, head);
    EXPECT_EQ(p.framing, c.framing) << c.name;
    EXPECT_EQ(p.offer_gzip, c.gzip) << c.name;
    EXPECT_EQ(p.wants_continue, c.cont) << c.name;
    EXPECT_EQ(p.last_chunk, c.last_chunk) << c.name;
    std::string alone;
    // Writes the same head the direct way, with the gzip offer the plan should have made. A plan
    // that reports one offer but writes another fails here.
    ug::upstream::append_request_head(alone, r, c.gzip);
    EXPECT_EQ(head, alone) << c.name;
  }
}

// Answer heads up to the final one: interim answers are read past (each
// within its own allowance, up to a count), a 100 calls the hook, a switch
// is final.
TEST(FinalHead, InterimAnswers) {
  const std::string final_ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // This head is 40 bytes and the final one 38. Two of these and the final one make 118, over an
  // allowance of 60 that each meets alone, so a limit on the sum would fail that row.
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
  struct C {
    const char* name;
    std::string bytes;
    std::size_t max_bytes;
    // "*" stands for an error whose text is left open; too_large tells what went wrong in that
    // row.
    const char* err;
    int status;
    // Counts calls of the hook. The 103 answers are read past without calling it.
    int continues;
    bool too_large, too_many;
  } cases[] = {
      {"final at once", final_ok, 1024, "", 200, 0, false, false},
      {"interim answers dropped", early + early + final_ok, 1024, "", 200, 0, false, false},
      {"100 lets the body go", "HTTP/1.1 100 Continue\r\n\r\n" + final_ok, 1024, "", 200, 1, false, false},
      {"a switch is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 1024, "", 101, 0, false, false},
      {"interim answers up to the limit", early + early + early + final_ok, 1024, "", 200, 0, false, false},
      {"one more than the limit", early + early + early + early + final_ok, 1024,
       "too many 1xx informational responses", 0, 0, false, true},
      {"each head within its own allowance", early + early + final_ok, 60, "", 200, 0, false, false},
      {"a head over its allowance", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n", 60, "*", 0,
       0, true, false},
      {"end before the first byte", "", 1024, "EOF", 0, 0, false, false},
  };
  for (const C& c : cases) {
    // The buffered reader reads from this source, so the source has to outlive it.
    ugtest::ScriptSource src = ugtest::ScriptSource::whole(c.bytes);
    ug::BufferedReader in(src);
    Response r;
    int continues = 0;
    ug::upstream::FinalHeadRead h;
    h.max_bytes = c.max_bytes;
    // Three interim answers pass and the fourth is the error, even with a good final head right
    // behind it.
    h.max_interim = 3;
    // A plain function pointer cannot capture, so the counter travels through ctx and is cast back
    // to the type it was set from.
    h.on_continue = [](void* p) { ++*static_cast<int*>(p); };
    h.ctx = &continues;
    ug::Error e = ugtest::run(ug::upstream::read_final_head(in, r, "GET", h));
    if (std::string_view(c.err) == "*")
      EXPECT_TRUE(e) << c.name;
    else
      EXPECT_EQ(e.text, c.err) << c.name;
    // The counter and the two flags are checked after errors too, because the caller needs them to
    // tell why the read failed.
    EXPECT_EQ(continues, c.continues) << c.name;
    EXPECT_EQ(h.too_large, c.too_large) << c.name;
    EXPECT_EQ(h.too_many_interim, c.too_many) << c.name;
    if (e) continue;
    EXPECT_EQ(r.status, c.status) << c.name;
    // Fields of an interim answer must not stay in the response that the final head fills.
    EXPECT_FALSE(r.header.has("Link")) << c.name;
  }
}

// A head read from bytes that arrived in one read (taken from the buffer
// in one go) and the same head arriving a byte per read (line by line)
// give the same answer or the same error, and an answer leaves the same
// bytes behind, for both readers of answer heads.
TEST(AnswerHead, BufferedAgreesWithTheStream) {
  // No wanted results are given: the test proves that both ways of reading agree, not which result
  // is right. The heads aim at places where they could part, such as folded lines, bare line
  // feeds, a missing colon and a head that is cut off.
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 3\r\nX-A: 1\r\nx-a: 2\r\n\r\nabcNEXT",
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\nDate: d\r\n\r\nNEXT",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: a, b\r\nContent-Length: 9\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\nX: a\n\tb\nConnection: close\n\nNEXT",
      "HTTP/1.1 200 OK\r\n Lead: x\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nNoColon\r\nX: y\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nA: 1\r\n\r\r\n\r\nNEXT",
      "HTTP/1.1 20 OK\r\nA: 1\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nNEXT",
      "NOBLANK\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nA: 1\r\n",
      "",
  };
  // Drains the reader in pieces of up to 64 bytes. Bytes are added before the end is looked at,
  // since both can come in one result; a read of 0 bytes stops the loop as well.
  auto rest_of = [](ug::BufferedReader& in) {
    std::string rest;
    char buf[64];
    while (true) {
      ug::ReadResult res = ugtest::run(in.read(buf));
      rest.append(buf, res.n);
      if (res.end || res.err || res.n == 0) return rest;
    }
  };
  // Flattens the error and the answer into one string, so a difference in a single field shows in
  // the failure message. After an error the answer is included too, so both ways must also leave
  // the same partial state.
  auto describe = [](const ug::Error& e, const Response& r, BodyKind kind) {
    std::string s = e.text + " | " + std::to_string(r.status) + " " + r.status_text + " " + r.proto + " " +
                    std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor) + " len=" +
                    std::to_string(r.content_length) + (r.chunked ? " chunked" : "") + (r.close ? " close" : "") +
                    " kind=" + std::to_string(static_cast<int>(kind));
    // Lists the values one by one in stored order, so a repeated field such as "X-A: 1" and "x-a:
    // 2" is compared by order and by the name it is kept under.
    for (const auto& f : r.header)
      for (auto v : f.values) s += " [" + std::string(f.name) + "=" + std::string(v) + "]";
    for (const auto& f : r.trailer) s += " trailer:" + std::string(f.name);
    return s;
  };
  for (const std::string& head : heads) {
    // First index: 0 for the whole text in one read, 1 for a byte per read. Second index: 0 for
    // read_answer_head, 1 for read_final_head.
    std::string got[2][2];
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
      for (int final_head = 0; final_head < 2; ++final_head) {
        ugtest::ScriptSource src = bytewise ? ugtest::ScriptSource::bytewise(head) : ugtest::ScriptSource::whole(head);
        ug::BufferedReader in(src);
        Response r;
        ug::Error e;
        BodyKind kind = BodyKind::none;
        if (final_head) {
          // This reader goes past interim answers, so its result can differ from the other
          // reader's on the same bytes.
          ug::upstream::FinalHeadRead h;
          h.max_bytes = 1024;
          h.max_interim = 3;
          e = ugtest::run(ug::upstream::read_final_head(in, r, "GET", h));
          kind = h.kind;
        } else {
          e = ugtest::run(ug::upstream::read_answer_head(in, r, "GET", kind));
        }
        got[bytewise][final_head] = describe(e, r, kind);
        // After an answer, the bytes behind its head are the next reader's
        // (after an error the connection is closed).
        if (!e) got[bytewise][final_head] += " | left " + rest_of(in);
      }
    }
    // Compares the ways of arrival within one reader, not the two readers with each other.
    EXPECT_EQ(got[0][0], got[1][0]) << ug::quote(head);
    EXPECT_EQ(got[0][1], got[1][1]) << ug::quote(head);
  }
}

}  // namespace
