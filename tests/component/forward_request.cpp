// What reaches the upstream, byte for byte, for a table of client requests.
#include <string>

#include "component/forward_harness.hpp"

namespace ug::forward::testing {
namespace {

// Sends raw client requests through the forwarder and compares what the upstream received with
// literal text. A Recorder plays the upstream in most tests: it stores each raw head and body
// before it answers, and the client coroutine waits for that answer, so the records are complete
// when run returns. Values known only at run time are filled into the expected text through
// placeholders, while a default User-Agent is masked in the received head. The upload test at the
// end reads its upstream socket directly to see how much of a body arrived.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Replaces the value of a User-Agent line that is not the client's own by
// "<default>", since the upstream client's default product text is its own.
std::string mark_default_agent(std::string head, std::string_view clients) {
  auto i = head.find("\r\nUser-Agent: ");
  // Without the line there is nothing to mask. A default agent sent where a row expects none still
  // shows up as "<default>" and fails that row.
  if (i == std::string::npos) return head;
  // 14 is the length of the searched text, CRLF included, so start is the first character of the
  // value. For "User-Agent: t/1" the range from start to end holds the three characters "t/1".
  auto start = i + 14, end = head.find("\r\n", start);
  // The client's own value is left readable. In the row where Connection names User-Agent, a "t/1"
  // that slipped through would therefore stay "t/1" and not match the expected "<default>".
  if (head.substr(start, end - start) != clients) head.replace(start, end - start, "<default>");
  return head;
}

struct Case {
  const char* what;
  std::string request;   // what the client sends
  std::string want;      // the head (and body) that reaches the upstream; %UP% = upstream host
  // Left empty, it makes mark_default_agent mask whatever non-empty value reaches the upstream.
  std::string agent = "";  // the client's own User-Agent, if it sent one
};

std::string expand(std::string s, const std::string& up) {
  for (auto i = s.find("%UP%"); i != std::string::npos; i = s.find("%UP%")) s.replace(i, 4, up);
  return s;
}

TEST(ForwardRequest, RewriteTable) {
  const Case cases[] = {
      {"path, query and Host pass unchanged",
       "GET /a/b?x=1 HTTP/1.1\r\nHost: front.example\r\nUser-Agent: t/1\r\n\r\n",
       "GET /a/b?x=1 HTTP/1.1\r\nHost: front.example\r\nUser-Agent: t/1\r\nAccept-Encoding: gzip\r\n\r\n",
       "t/1"},
      {"hop-by-hop and Connection-listed headers go",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Foo\r\nX-Foo: 1\r\nKeep-Alive: 5\r\n"
       "Proxy-Connection: x\r\nProxy-Authorization: Basic eA==\r\nTe: gzip\r\nTrailer: X-T\r\n"
       "Upgrade: h2c\r\nX-Bar: 2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Bar: 2\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Te: trailers stays, with the Te lines after it",
       "GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\nTe: deflate\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\nTe: deflate\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Te listing trailers with another coding goes",
       "GET / HTTP/1.1\r\nHost: h\r\nTe: trailers, deflate\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Te spelled Trailers goes", "GET / HTTP/1.1\r\nHost: h\r\nTe: Trailers\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Te named by Connection goes", "GET / HTTP/1.1\r\nHost: h\r\nConnection: te\r\nTe: trailers\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an empty hop-by-hop line passes with all its values",
       "GET / HTTP/1.1\r\nHost: h\r\nKeep-Alive: \r\nKeep-Alive: 5\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nKeep-Alive: \r\nKeep-Alive: 5\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an upgrade request keeps exactly the pair, lower-cased",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Upgrade without the token in Connection goes",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an empty User-Agent sends none", "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: \r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a User-Agent named by Connection gives the client default",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: User-Agent\r\nUser-Agent: t/1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: <default>\r\nAccept-Encoding: gzip\r\n\r\n", "t/1"},
      {"X-Forwarded-For of an unnamed peer passes unchanged, several lines",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-For named by Connection goes and is not put back",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: X-Forwarded-For\r\nX-Forwarded-For: 1.1.1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the client's escaping of the path is kept",
       "GET /a%2fb/%7e%20c?q=%2F HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /a%2fb/%7e%20c?q=%2F HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a path byte that no escaped form may hold is escaped, whatever the client sent",
       "GET /a{b}|c/caf\xc3\xa9? HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /a%7Bb%7D%7Cc/caf%C3%A9? HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"a target ending in ? or ?? keeps them", "GET /a?? HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /a?? HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"an absolute-form target without path: path /, its host as Host",
       "GET http://other.example HTTP/1.1\r\nHost: ignored\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: other.example\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the asterisk form becomes /*, escaped", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /%2A HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTP/1.0 without Host gets the upstream's host", "GET /old HTTP/1.0\r\n\r\n",
       "GET /old HTTP/1.1\r\nHost: %UP%\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"the client's Accept-Encoding suppresses the offer",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: br\r\n\r\n"},
      {"a declared body is streamed with its length",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nAccept-Encoding: gzip\r\n\r\nabc"},
      {"a chunked body goes chunked; its trailer values stay behind",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-T: v\r\n\r\n",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n"
       "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A new harness and recorder for each row: no pooled upstream connection carries over, and
    // heads[0] is this row's request.
    Harness h;
    Recorder up;
    std::string got_answer;
    h.run(up.answering([](const std::string&) { return kOk; }), [&]() -> awaitable<void> {
      auto s = co_await h.connect();
      co_await send(s, c.request);
      std::string buf;
      std::string head = co_await read_head(s, buf);
      got_answer = head;
    });
    // Stops the test here if nothing was recorded, since the lines below index element 0.
    ASSERT_EQ(up.heads.size(), 1u) << c.what;
    std::string want = expand(c.want, "127.0.0.1:" + std::to_string(h.up_port));
    // Bodies are recorded with their wire framing. The chunked row thus compares "3", "abc" and
    // "0" with their line ends, and a forwarded trailer line would show as extra text.
    EXPECT_EQ(mark_default_agent(up.heads[0], c.agent) + up.bodies[0], want) << c.what;
    // Skips the 8 characters of the version and compares the next 9, so the check does not depend
    // on the version in the answer; one row is an HTTP/1.0 request.
    EXPECT_EQ(got_answer.substr(8, 9), " 200 OK\r\n") << c.what;
  }
}

// The client's address is the path its socket is bound to, and it is treated as host:port.
// "<dir>/p:1" splits at its single colon and adds "<dir>/p", joined with the lines already sent
// into one list. "<dir>/p:1:2" has one colon too many and "<dir>/plain" has none, so nothing is
// added and the client's lines stay as they were.
TEST(ForwardRequest, ForwardedForFromANamedPeer) {
  struct Case {
    std::string peer;  // name inside the temp dir; "" for unnamed
    std::string sent;  // X-Forwarded-For lines of the client
    std::string want;  // the X-Forwarded-For lines that reach the upstream
  } cases[] = {
      {"p:1", "", "X-Forwarded-For: %DIR%/p\r\n"},
      {"p:1", "X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n",
       "X-Forwarded-For: 1.1.1.1, 2.2.2.2, %DIR%/p\r\n"},
      {"p:1:2", "X-Forwarded-For: 1.1.1.1\r\n", "X-Forwarded-For: 1.1.1.1\r\n"},  // two colons
      {"plain", "", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    Recorder up;
    h.run(up.answering([](const std::string&) { return kOk; }), [&]() -> awaitable<void> {
      auto s = co_await h.connect(c.peer);
      co_await send(s, "GET / HTTP/1.1\r\nHost: h\r\n" + c.sent + "\r\n");
      std::string buf;
      co_await read_head(s, buf);
    });
    ASSERT_EQ(up.heads.size(), 1u) << c.peer;
    std::string want = c.want;
    // The temporary directory is known only once the harness exists, so the path goes in here; no
    // row uses the placeholder more than once.
    if (auto i = want.find("%DIR%"); i != std::string::npos) want.replace(i, 5, h.dir);
    std::string xff;
    // Each match begins at the CRLF before the line. Going on from pos + 2 leaves the CRLF that
    // ends this line available as the start of the next match, so adjacent lines are all found.
    for (std::size_t pos = up.heads[0].find("\r\nX-Forwarded-For: "); pos != std::string::npos;
         pos = up.heads[0].find("\r\nX-Forwarded-For: ", pos + 2)) {
      auto end = up.heads[0].find("\r\n", pos + 2);
      // The text starts at pos + 2 and the length is end - pos, which reaches two characters past
      // end and so includes the CRLF. With pos 10 and end 32 it takes 22 characters: 20 of the
      // line and its line end.
      xff += up.heads[0].substr(pos + 2, end - pos);
    }
    EXPECT_EQ(xff, want) << c.peer;
  }
}

TEST(ForwardRequest, KeptConnectionsOnBothSides) {
  Harness h;
  Recorder up;
  std::vector<std::string> answers;
  h.run(up.answering([](const std::string& head) {
          // The path starts after "GET " at offset 4 and runs to the next space: in "GET /one
          // HTTP/1.1" that space is at 8, giving the 4 characters "/one". Echoing the path makes
          // every answer different, so swapped answers would be noticed.
          std::string path = head.substr(4, head.find(' ', 4) - 4);
          return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
        }),
        [&]() -> awaitable<void> {
          auto s = co_await h.connect();
          std::string buf;
          for (std::string path : {"/one", "/two", "/three"}) {
            co_await send(s, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
            std::string head = co_await read_head(s, buf);
            // The body has to be taken out of buf before the next round, or its bytes would be
            // read as the start of the next head.
            std::string body = co_await read_framed_body(s, head, buf);
            answers.push_back(body);
          }
        });
  EXPECT_EQ(answers, (std::vector<std::string>{"/one", "/two", "/three"}));
  EXPECT_EQ(h.upstream_conns, 1);  // the upstream connection went back to the pool each time
}

// A large upload whose client stops sending half way: the upstream gets the
// bytes that came, in order, until the body read time-out cancels the
// exchange; then both connections close. The same upload sent whole reaches
// the upstream byte for byte and is answered.
TEST(ForwardRequest, LargeUploadsWholeAndStalled) {
  front::Settings fs = quick_front();
  fs.read_timeout = 300ms;
  Harness h(fs);
  std::string body(300000, '\0');
  // Neighbouring bytes differ, so a lost or misplaced piece shifts the letters; a body of one
  // repeated byte would hide that.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 26);
  std::vector<std::string> received;
  auto upstream = [&](tcp::socket& s, int) -> awaitable<void> {
    std::string buf;
    co_await read_head(s, buf);
    // read_head may have read the beginning of the body together with the head; those bytes come
    // first and count towards the total.
    std::string got = buf;
    char tmp[65536];
    while (got.size() < body.size()) {
      auto o = co_await s.stream().read_some(tmp);
      if (o) break;
      got.append(tmp, o.n);
    }
    // Recorded for complete and cut-off bodies alike. The uploads run one after the other, so
    // received[0] is the whole one and received[1] the stalled one.
    received.push_back(got);
    if (got.size() == body.size()) co_await send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string whole, stalled;
  h.run(upstream, [&]() -> awaitable<void> {
    std::string closing = head;
    // Puts the line before the last CRLF, which is the empty line ending the head.
    // exchange_to_close reads until the connection closes, so the request asks for that close.
    closing.insert(closing.size() - 2, "Connection: close\r\n");
    whole = co_await h.exchange_to_close(closing + body);
    auto s = co_await h.connect();
    // Announces 300000 bytes, sends 100000 and leaves the socket open, so the proxy meets silence
    // and not an end of stream.
    co_await send(s, head + body.substr(0, 100000));
    std::string buf;
    stalled = co_await read_to_close(s, buf);
    // The client side may close before the upstream coroutine has noticed its own end and stored
    // what it got.
    bool both = co_await eventually([&] { return received.size() == 2; });
    EXPECT_TRUE(both);
  });
  ASSERT_EQ(received.size(), 2u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300000 bytes.
  EXPECT_TRUE(received[0] == body);
  EXPECT_NE(whole.find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(received[1], body.substr(0, 100000));
  EXPECT_EQ(stalled.find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace ug::forward::testing
