// Refused request heads: each input gets its fixed answer byte for byte and
// the connection closes; the handler never runs.
#include "component/front_harness.hpp"

namespace fronttest {
namespace {

// Begins with the CRLF that ends the status line and ends with the empty line, so status text,
// this block and body can be joined as they are. It holds no Date, so answers can be compared
// whole without masking.
constexpr std::string_view kHdrs = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The reason appears twice, in the status line and as the body: "invalid header name" gives
// "HTTP/1.1 400 Bad Request: invalid header name" and the body "400 Bad Request: invalid header
// name". The version stays 1.1 even for the HTTP/1.0 case in the table.
std::string named400(std::string_view text) {
  std::string pub = "400 Bad Request: " + std::string(text);
  return "HTTP/1.1 " + pub + std::string(kHdrs) + pub;
}
const std::string kPlain400 = "HTTP/1.1 400 Bad Request" + std::string(kHdrs) + "400 Bad Request";
// Unlike in the 400 answers, the body here is not the status text.
const std::string k501 = "HTTP/1.1 501 Not Implemented" + std::string(kHdrs) + "Unsupported transfer encoding";

// The answer is all that may arrive up to the close; an empty one means the connection closes
// silently.
struct Case {
  const char* name;
  std::string input;
  std::string answer;
};

TEST(FrontRefusals, FixedAnswers) {
  // The hidden-length case carries a second, valid GET behind the refused head. Since the whole
  // output must equal one refusal, an answer to that GET would fail the case. The literal "\x01"
  // is split from "b" because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", named400("missing required Host header")},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", named400("too many Host headers")},
      {"host with blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", named400("malformed Host header")},
      {"two hosts on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", named400("too many Host headers")},
      {"name with blank", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n", named400("invalid header name")},
      // A line that begins with CR is no field of the name behind the CR.
      {"cr before the first name", "POST /v HTTP/1.1\r\n\rContent-Length: 5\r\nHost: a\r\n\r\nhello",
       named400("invalid header name")},
      {"cr before a hidden transfer-encoding",
       "POST /v HTTP/1.1\r\nHost: a\r\n\rTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       named400("invalid header name")},
      {"crs before the last name, a hidden length",
       "POST /v HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\rContent-Length: 5\r\n\r\n\r\nhello"
       "GET /second HTTP/1.1\r\nHost: a\r\n\r\n",
       named400("invalid header name")},
      {"value with control byte", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01" "b\r\n\r\n",
       named400("invalid header value")},
      {"version 2.1", "GET / HTTP/2.1\r\nHost: a\r\n\r\n", named400("unsupported protocol version")},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", named400("unsupported protocol version")},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
      {"empty coding piece", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n", k501},
      {"two chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", kPlain400},
      {"one blank", "GET /\r\n\r\n", kPlain400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", kPlain400},
      {"bad version word", "GET / FTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"bad target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
      {"continuation first", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", kPlain400},
      {"missing colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kPlain400},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       kPlain400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\nhello", kPlain400},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", kPlain400},
      {"HEAD with length", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", kPlain400},
      {"bad trailer key",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n0\r\n\r\n",
       kPlain400},
      {"ends inside head", "GET / HTTP/1.1\r\nHost: a\r\n", kPlain400},
      {"ends inside request line", "GET / HT", kPlain400},
      {"closed before any byte", "", ""},
  };
  // One server takes all the cases, so each refusal must leave it able to accept the next client.
  FrontServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = srv.connect();
    cl.send(c.input);
    // The cases that stop inside the head, or before any byte, are decided by the end of input;
    // without it the server could still expect more.
    cl.shutdown_send();
    std::string got = cl.read_all();
    EXPECT_TRUE(cl.closed());
    EXPECT_EQ(got, c.answer);
  }
  EXPECT_EQ(srv.handler.calls.load(), 0);
}

// The answer may arrive before the client has sent its body; the
// connection closes without waiting for it.
TEST(FrontRefusals, AnswerWhileClientStillSends) {
  FrontServer srv;
  Client cl = srv.connect();
  // Only 4 of the 100 declared body bytes are sent and the sending side stays open, so a server
  // that waited for the body would not answer here.
  cl.send("POST / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nContent-Length: 100\r\n\r\npart");
  EXPECT_EQ(cl.read_all(), named400("invalid header name"));
  EXPECT_TRUE(cl.closed());
}

TEST(FrontRefusals, HeadOverLimitGets431AndLingeringClose) {
  FrontServer srv;
  Client cl = srv.connect();
  // The head never gets its empty line, so only its size can cause the refusal. Each filler line
  // adds 8010 bytes; 133 of them bring the 25 starting bytes to 1065355, past the limit of
  // 1052672.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  std::string filler(8000, 'v');
  while (head.size() < 1052672 + 10000) head += "X-Fill: " + filler + "\r\n";
  // Over a megabyte may not fit the socket buffers, so sending runs beside the reading. The thread
  // uses head by reference and must be joined before head goes away.
  std::thread sender([&] { cl.send(head); });
  std::string got = cl.read_all();
  sender.join();
  EXPECT_EQ(got, "HTTP/1.1 431 Request Header Fields Too Large" + std::string(kHdrs) +
                     "431 Request Header Fields Too Large");
}

// A head of exactly the default head size (request line and header block)
// is served: the slack covers it.
TEST(FrontRefusals, HeadOfOneMebibyteAccepted) {
  FrontServer srv;
  srv.handler.script = [](ResponseWriter& w, IncomingRequest&) -> awaitable<void> {
    w.write_header(204);
    co_return;
  };
  Client cl = srv.connect();
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::size_t target = 1048576;
  while (head.size() + 2 < target) {
    // From 25 bytes, 130 full lines leave room for 7249. The last value is then 7239 long, and
    // with its 10 fixed bytes the line fills the room exactly, leaving 2 for the empty line.
    std::size_t room = target - head.size() - 2;  // the closing empty line
    std::size_t v = std::min<std::size_t>(8000, room - 10);
    if (room < 20) v = room - 10;  // "X-Fill: " + v + CRLF = v + 10
    head += "X-Fill: " + std::string(v, 'v') + "\r\n";
  }
  head += "\r\n";
  // Checked before the thread starts: a failed ASSERT returns at once, and destroying an unjoined
  // thread would end the program.
  ASSERT_EQ(head.size(), target);
  std::thread sender([&] { cl.send(head); });
  // Reads only to the end of the head, as this request does not ask for the connection to close.
  std::string got = cl.read_until("\r\n\r\n");
  sender.join();
  // The status line with its CRLF is exactly 25 bytes; the headers after it are not compared.
  EXPECT_EQ(got.substr(0, 25), "HTTP/1.1 204 No Content\r\n");
}

}  // namespace
}  // namespace fronttest
