// What the handler writes, and the bytes the client receives for it.
#include "component/front_harness.hpp"
#include "core/quote.hpp"
#include "http/header_map.hpp"

namespace fronttest {
namespace {

using Script = std::function<awaitable<void>(ResponseWriter&, IncomingRequest&)>;

// Goes out directly behind each table case's own request. Its "Connection: close" ends the
// connection even where the case keeps it open, so reading to the end returns in both situations.
const std::string kSecondRequest = "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
// Follows the case's answer where the connection is kept. Where the server gives the connection
// up, its absence shows that the pipelined request was dropped and not answered late.
const std::string kSecondAnswer =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nsecond";

// One row of the table: a raw request, the handler body run for it, and the exact bytes expected
// back. The order of the header lines is part of the expectation: the handler's own fields come
// first, sorted, then those the server adds.
struct Case {
  const char* name;
  std::string request;
  Script script;
  std::string answer;  // Date values masked
  bool keeps;          // the pipelined second request is answered too
};

std::string big(std::size_t n) { return std::string(n, 'x'); }

TEST(FrontFraming, Table) {
  const std::string k5000 = big(5000);
  const Case cases[] = {
      {"small body gets a computed length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "hello"); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello",
       true},
      {"large body is chunked", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, k5000); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1388\r\n" + k5000 + "\r\n0\r\n\r\n",
       true},
      {"writes are gathered into 2048-byte pieces", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // 3000 bytes in two writes. The first piece is filled to 2048 (hex 800) with the 1000 a's
         // and 1048 of the b's; the remaining 952 b's (hex 3b8) go out when the handler returns.
         co_await put(w, std::string(1000, 'a'));
         co_await put(w, std::string(2000, 'b'));
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "800\r\n" + std::string(1000, 'a') + std::string(1048, 'b') + "\r\n3b8\r\n" + std::string(952, 'b') +
           "\r\n0\r\n\r\n",
       true},
      {"flush ends the computed length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         co_await put(w, "abc");
         // The flush forces the head out while more may follow, so no length can be computed and
         // the answer turns to chunks, one for each side of the flush. A false result means the
         // flush had no error.
         EXPECT_FALSE(co_await w.flush());
         co_await put(w, "def");
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       true},
      {"declared length is kept", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // With the length declared by the handler, the same 5000 bytes go out plain, without
         // chunk framing, and the connection can still be kept.
         w.header().set("Content-Length", "5000");
         co_await put(w, k5000);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           k5000,
       true},
      {"short of the declared length closes", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // Only 5 of the 10 declared bytes are written. The client would take the start of a next
         // answer for the missing 5, so the connection has to end here and the second request gets
         // no answer.
         w.header().set("Content-Length", "10");
         w.header().set("Content-Type", "a/b");
         co_await put(w, "12345");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: a/b\r\nDate: D\r\n\r\n12345", false},
      {"HTTP/1.0 small body", "GET / HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "hello"); },
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello",
       false},
      {"HTTP/1.0 keep-alive with known length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "hello"); },
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nhello",
       true},
      {"HTTP/1.0 large body ends with the connection", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, k5000); },
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + k5000, false},
      {"HTTP/1.1 close wish", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "hi"); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nhi",
       false},
      {"handler's Connection: close", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // The handler's field both ends the connection and keeps its place among the handler's
         // sorted lines, ahead of Date. A Connection line that the server adds itself comes after
         // Content-Type, as in the case before.
         w.header().set("Connection", "close");
         co_await put(w, "hi");
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nhi",
       false},
      {"HEAD counts but does not send", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "hello"); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true},
      {"HEAD without body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // Nothing is written, so the server can't tell what length a GET would have had and
         // states none. A GET with an empty body does get "Content-Length: 0".
         w.write_header(200);
         co_return;
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n", true},
      {"204 loses its length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // A 204 has no body, so the declared length is removed from the head, while the handler's
         // Content-Type stays.
         w.header().set("Content-Length", "0");
         w.header().set("Content-Type", "a/b");
         w.write_header(204);
         // The refused write reports an error to the handler but puts no byte on the wire, so the
         // connection remains usable for the second request.
         auto r = co_await w.write(std::span<const char>("x", 1));
         EXPECT_EQ(r.err.text, "http: request method or response status code does not allow body");
       },
       "HTTP/1.1 204 No Content\r\nContent-Type: a/b\r\nDate: D\r\n\r\n", true},
      {"304 loses type and length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // A 304 loses Content-Type as well as the length, unlike the 204 above; the Etag stays.
         w.header().set("Content-Length", "10");
         w.header().set("Content-Type", "a/b");
         w.header().set("Etag", "\"x\"");
         w.write_header(304);
         co_return;
       },
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: D\r\n\r\n", true},
      {"unknown code", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         w.write_header(299);
         co_return;
       },
       "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"sniffed pdf", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> { co_await put(w, "%PDF-1.4"); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 8\r\nContent-Type: application/pdf\r\n\r\n%PDF-1.4", true},
      {"encoded body is not sniffed", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // The same bytes as in the case before, but with an encoding set they no longer show the
         // type of the content, so no Content-Type is added at all.
         w.header().set("Content-Encoding", "gzip");
         co_await put(w, "%PDF-1.4");
       },
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: D\r\nContent-Length: 8\r\n\r\n%PDF-1.4", true},
      {"empty body has no type", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter&, IncomingRequest&) -> awaitable<void> { co_return; },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"handler's own Date stays", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         w.header().set("Date", "yesterday");
         w.write_header(200);
         co_return;
       },
       "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n", true},
      {"header lines sorted and cleaned", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // CR and LF each become one blank, which gives two between the words, and the outer
         // blanks are trimmed. A value can thus not begin a new header line.
         w.header().add("X-B", " two\r\nlines ");
         w.header().add("X-A", "1");
         w.header().add("X-A", "2");
         w.header().set("X-Empty", "");
         // A name with an empty list of values writes no line, while the empty string above still
         // writes "X-Empty: ".
         w.header().set_values("X-None", {});
         w.write_header(200);
         co_return;
       },
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nX-B: two  lines\r\nX-Empty: \r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       true},
      {"changes after the status miss the head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         w.header().set("X-Before", "1");
         w.write_header(200);
         // The head is fixed when the status is written. A field set afterwards can still matter
         // as a trailer, but this one was not announced and so goes nowhere.
         w.header().set("X-After", "1");
         co_return;
       },
       "HTTP/1.1 200 OK\r\nX-Before: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"declared trailers", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // Announcing trailers makes even this short body chunked, since trailers need the last
         // chunk to follow. The Trailer line goes out as written, but of the three names only X-T
         // is sent after the body; Content-Length and If-Match are not accepted as trailers.
         w.header().set("Trailer", "X-T, content-length, If-Match");
         w.write_header(200);
         co_await put(w, "abc");
         w.header().set("X-T", "v");
         w.header().set("Content-Length", "3");
         w.header().set("If-Match", "m");
       },
       "HTTP/1.1 200 OK\r\nTrailer: X-T, content-length, If-Match\r\nDate: D\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-T: v\r\n\r\n",
       true},
      {"prefixed trailers", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // A name with this prefix needs no announcement and is kept out of the head. The value is
         // taken at the end of the answer, so "late" replaces "early", with its line feed turned
         // into a blank.
         w.header().set("Trailer:x-p", "early");
         co_await put(w, "abc");
         w.header().set("Trailer:x-p", "late\nvalue");
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nx-p: late value\r\n\r\n",
       true},
      {"trailers on a HTTP/1.0 answer are dropped", "GET / HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // HTTP/1.0 has no chunks and so no place for a trailer. The announcement still rules out
         // a computed length, which leaves the end of the connection to mark the end of the body.
         w.header().set("Trailer", "X-T");
         co_await put(w, "abc");
         w.header().set("X-T", "v");
       },
       "HTTP/1.0 200 OK\r\nTrailer: X-T\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc", false},
      {"too much for the declared length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
         // The 3-byte write is refused whole, not cut to 2. The next write would fit by itself,
         // but the count then stands at 3 + 2 = 5. The head goes out with no body, and the
         // connection closes.
         w.header().set("Content-Length", "2");
         auto r = co_await w.write(std::span<const char>("abc", 3));
         EXPECT_EQ(r.err.text, "http: wrote more than the declared Content-Length");
         // The refused bytes still count, so the answer can no longer be met.
         r = co_await w.write(std::span<const char>("ab", 2));
         EXPECT_EQ(r.err.text, "http: wrote more than the declared Content-Length");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n\r\n", false},
  };
  FrontServer srv;
  // The script of the running case, read by the one handler that serves the whole table. It points
  // into the cases array, so the lambda objects outlive the coroutines started from them.
  const Script* current = nullptr;
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest& r) -> awaitable<void> {
    if (r.target.path == "/2") {
      co_await put(w, "second");
      co_return;
    }
    co_await (*current)(w, r);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switched before the new connection is made, and after the one before was read to its close,
    // so a request finds the script of its own case.
    current = &c.script;
    Client cl = srv.connect();
    cl.send(c.request + kSecondRequest);
    std::string got = mask_date(cl.read_all());
    EXPECT_TRUE(cl.closed());
    // Compares all bytes up to the close, so surplus output fails a case as surely as missing
    // output.
    EXPECT_EQ(got, c.answer + (c.keeps ? kSecondAnswer : ""));
  }
}

// A name that is no token is never written, neither in the head nor as a
// trailer (by the prefix or announced in "Trailer"): a lenient client could
// take a CR or LF in it for a line end, or a name with a blank before the
// colon for the name without it. Every other field goes out as usual.
TEST(FrontFraming, NamesThatAreNoTokensAreNeverWritten) {
  // The NUL name needs its length given, or the string would end after the X. The last name would
  // be read as the valid X-T by a client that took its line feed for a line end.
  const std::string names[] = {
      "\rX",     "X\rY", "X\nY",  "X Y",    "X\tY", std::string("X\0Y", 3), "X\x7fY", "X\x80Y",
      "X/Y",     "X ",   "\nX-T",
  };
  FrontServer srv;
  const std::string* bad = nullptr;
  bool declared = false;
  // Tries the bad name in each place a field can go: the head, the Trailer announcement, a
  // prefixed trailer and an announced trailer. The good fields beside it show that just the bad
  // one is left out.
  srv.handler.script = [&](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.header().set("X-Good", "1");
    w.header().set(*bad, "h");
    w.header().set("Trailer", declared ? "X-T, " + *bad : "X-T");
    w.write_header(200);
    co_await put(w, "abc");
    w.header().set("X-T", "t");
    w.header().set("Trailer:X-P", "p");
    w.header().set("Trailer:" + *bad, "p");
    // Set after the head, so it could only go out as a trailer announced in "Trailer".
    if (declared) w.header().set(*bad, "d");
  };
  for (const auto& name : names) {
    SCOPED_TRACE(ug::quote(name));
    bad = &name;
    // Announced in "Trailer" where the name survives the cut at "," and the
    // trim of its piece.
    declared = ug::http::trim_space(name) == name;
    std::string announced = declared ? "X-T, " + name : "X-T";
    // The bad name does appear inside the value of Trailer, where CR and LF become blanks: "X\rY"
    // is announced as "X-T, X Y". Other bytes, such as a tab or NUL, stay as they are.
    for (char& c : announced)
      if (c == '\r' || c == '\n') c = ' ';
    Client cl = srv.connect();
    cl.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(mask_date(cl.read_all()),
              "HTTP/1.1 200 OK\r\nTrailer: " + announced +
                  "\r\nX-Good: 1\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-P: p\r\nX-T: t\r\n\r\n");
  }
}

TEST(FrontFraming, InvalidContentLengthIsLoggedAndDropped) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    // The value is no number, so the server drops it and treats the length as unknown: the body is
    // chunked although its 5 bytes would have fitted a computed length.
    w.header().set("Content-Length", "abc");
    co_await put(w, "hello");
  };
  // Set up before the request is sent, so the line logged while it is served is caught.
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = mask_date(cl.read_all());
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(err.text().find("http: invalid Content-Length of \"abc\"\n"), std::string::npos) << err.text();
}

TEST(FrontFraming, SecondStatusOnlyLogs) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.write_header(201);
    // The first status stands: the client sees 201, and the second call leaves just a log line.
    w.write_header(500);
    co_return;
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = mask_date(cl.read_all());
  EXPECT_EQ(got, "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(err.text().find("http: superfluous response.WriteHeader call from "), std::string::npos);
}

// Two ways for a handler to fail by an exception: after part of the answer is out, and before
// anything is. Both are logged and both end the connection without a substitute error answer.
TEST(FrontFraming, InvalidCodeIsHandlerFailure) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    co_await put(w, "buffered, never framed");
    EXPECT_FALSE(co_await w.flush());
    // Once a status is set the new code is not checked: the log below names "boom" as the failure,
    // not code 1000.
    w.write_header(1000);  // superfluous: the status is already 200
    // The head is out and can't be changed to an error, so the missing last chunk is what tells
    // the client that the answer is incomplete.
    throw std::runtime_error("boom");
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = mask_date(cl.read_all());
  EXPECT_TRUE(cl.closed());
  // The flushed head and piece arrived; no last chunk.
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n16\r\nbuffered, never framed\r\n");
  std::string log = err.text();
  // The "@" stands where the client's address goes; it is what a client socket without a name
  // gets.
  EXPECT_NE(log.find("http: panic serving @: boom\n"), std::string::npos) << log;

  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    // The first status of this request, so here the code is checked and raises the failure.
    // Nothing was sent yet, and the client sees the connection close without a byte.
    w.write_header(99);
    co_return;
  };
  Client c2 = srv.connect();
  c2.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c2.read_all(), "");
  EXPECT_TRUE(c2.closed());
  EXPECT_NE(err.text().find("http: panic serving @: invalid WriteHeader code 99\n"), std::string::npos);
}

TEST(FrontFraming, AbortSendsWhatWasFlushedOnly) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    // With 100 bytes declared and 4 delivered, the client can tell from the close that the answer
    // was cut off.
    w.header().set("Content-Length", "100");
    co_await put(w, "part");
    EXPECT_FALSE(co_await w.flush());
    // Still in the server's buffer when the abort comes, so it is thrown away; the "part" before
    // the flush has already gone out.
    co_await put(w, "dropped");
    w.abort();
  };
  StderrCapture err;
  Client cl = srv.connect();
  cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = mask_date(cl.read_all());
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\npart");
  // An abort is a deliberate end and leaves no log line, unlike an exception from the handler.
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace fronttest
