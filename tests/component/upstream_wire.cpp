// The exact bytes the upstream client puts on the wire for outgoing requests.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "component/upstream_fixture.hpp"
#include "upstream/message.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

// Records every request (head and, by its framing, body) the server reads.
struct Recorder {
  // Guards got, which the server's script appends to and Wire::send reads.
  std::mutex mu;
  std::vector<std::string> got;
  // The returned lambda keeps a pointer to this recorder, so the recorder must outlive the server
  // that runs it. One call serves request after request on its connection until read_head gives
  // back an empty head.
  Script script() {
    return [this](Peer& p, int) -> ug::awaitable<void> {
      while (true) {
        std::string head = co_await p.read_head();
        if (head.empty()) co_return;
        std::string all = head;
        // The search is case-sensitive and relies on the client's own spelling of the name. It is
        // used only when the head does not announce chunked framing, which is tested first.
        auto cl = head.find("Content-Length: ");
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
          // Chunk sizes are not parsed here; the end is found by text. For "0\r\n\r\n" the two
          // reads take the last chunk and the empty line. When chunk data itself ends in "0", as
          // in "0123456789abcdef0", the first read stops inside the data, the second takes the
          // real "0\r\n", and the loop below goes on to the closing empty line.
          all += co_await p.read_through("0\r\n");
          all += co_await p.read_through("\r\n");
          // a trailer section ends with its own empty line
          while (all.size() >= 2 && all.substr(all.size() - 2) == "\r\n" && all.substr(all.size() - 4) != "\r\n\r\n")
            all += co_await p.read_through("\r\n");
        } else if (cl != std::string::npos) {
          // "Content-Length: " is 16 characters long, so the substring starts at the digits, and
          // stoul stops at the CR behind them.
          all += co_await p.read_n(std::stoul(head.substr(cl + 16)));
        }
        {
          // The inner block releases the lock before the co_await below, so the mutex is not held
          // while the coroutine is suspended.
          std::lock_guard lk(mu);
          got.push_back(all);
        }
        // The answer goes out after the request is stored. Once a fetch has its answer, got.back()
        // is therefore the request just sent.
        co_await p.send(kOk0);
      }
    };
  }
};

// One request variation: edit changes a fresh get_request(), and want is the complete recorded
// text, compared byte for byte.
struct WireCase {
  const char* name;
  std::function<void(Request&)> edit;
  std::string want;
};

// Member order matters: rec is built before the server whose script points to it. Destruction runs
// in reverse, so the client goes before the loop, and the server before the recorder.
class Wire : public ::testing::Test {
 protected:
  Recorder rec;
  ScriptServer server{rec.script()};
  ug::Loop io;
  Client client{settings_for(server.port())};

  // Runs one request to its end and returns what the server recorded last. If nothing was recorded
  // it returns an empty string, so the caller's comparison fails instead of back() being called on
  // an empty vector.
  std::string send(Request& r) {
    Fetched f = fetch(io, client, r);
    EXPECT_FALSE(f.err) << f.err.text;
    std::lock_guard lk(rec.mu);
    return rec.got.empty() ? std::string() : rec.got.back();
  }
};

const std::string kUA = "User-Agent: " + std::string(ug::upstream::kDefaultUserAgent) + "\r\n";

TEST_F(Wire, RequestHeadsByteForByte) {
  std::vector<WireCase> cases = {
      {"sorted headers, no User-Agent for an empty one, compression offer",
       [](Request& r) {
         r.header.add("X-B", "2");
         r.header.add("Accept", "*/*");
         r.header.add("X-A", "1");
         // An empty value suppresses the default product text. Many cases below add it just to
         // keep that line out of their expected bytes.
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nX-A: 1\r\nX-B: 2\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"default product text without any User-Agent entry", [](Request&) {},
       "GET / HTTP/1.1\r\nHost: example.com\r\n" + kUA + "Accept-Encoding: gzip\r\n\r\n"},
      {"only the first User-Agent",
       [](Request& r) {
         r.header.add("User-Agent", "a");
         r.header.add("User-Agent", "b");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: a\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"first User-Agent empty: none sent",
       [](Request& r) {
         r.header.add("User-Agent", "");
         r.header.add("User-Agent", "b");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTP/1.0 without Host: the target's host, request line HTTP/1.1",
       [](Request& r) {
         r.proto_minor = 0;
         r.host.clear();
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"IPv6 zone removed",
       [](Request& r) {
         r.host = "[fe80::1%eth0]:80";
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: [fe80::1]:80\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"non-ASCII host in ASCII form, cut at a slash",
       [](Request& r) {
         // The literal is split after \xbc because a hex escape takes in all hex digits that
         // follow, and the "c" of "cher" is one.
         r.host = "B\xc3\xbc" "cher.example:8080/x y";
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST without body: Content-Length 0",
       [](Request& r) {
         r.method = "POST";
         r.header.add("User-Agent", "");
       },
       "POST / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"DELETE without body: no framing line",
       [](Request& r) {
         r.method = "DELETE";
         r.header.add("User-Agent", "");
       },
       "DELETE / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"client's Accept-Encoding kept, no offer",
       [](Request& r) {
         r.header.add("Accept-Encoding", "gzip");
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"empty Accept-Encoding copied, offer follows",
       [](Request& r) {
         // The empty value is still copied as a line of its own but does not count as the client's
         // choice, so two Accept-Encoding lines are expected.
         r.header.add("Accept-Encoding", "");
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: \r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Range: no offer",
       [](Request& r) {
         r.header.add("Range", "bytes=0-1");
         r.header.add("User-Agent", "");
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-1\r\n\r\n"},
      {"HEAD: no offer",
       [](Request& r) {
         r.method = "HEAD";
         r.header.add("User-Agent", "");
       },
       "HEAD / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"escaped target, query kept",
       [](Request& r) {
         // This path is unescaped: the space becomes %20, "*" becomes %2A and "?" becomes %3F,
         // while the slashes stay. The one literal "?" in the result starts the query.
         r.target.path = "/a b/*?";
         r.target.raw_query = "x=1&y";
         r.header.add("User-Agent", "");
       },
       "GET /a%20b/%2A%3F?x=1&y HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"client's valid escaping kept",
       [](Request& r) {
         r.target.path = "/a/b";
         // raw_path decodes to path, so its spelling is sent and %2f does not turn into a slash.
         // With an empty query, force_query still leaves the bare "?" at the end.
         r.target.raw_path = "/a%2fb";
         r.target.force_query = true;
         r.header.add("User-Agent", "");
       },
       "GET /a%2fb? HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"values cleaned, own framing names never copied, close flag",
       [](Request& r) {
         // Outer blanks are trimmed, and CR and LF each become a space, hence two spaces between
         // "one" and "two". A line break left in place would start a new header line.
         r.header.add("X-Multi", "  one\r\ntwo\t");
         // This GET has no body. If this or the next field were copied, the head would announce
         // one and the recorder would wait for bytes that are not sent.
         r.header.add("Content-Length", "99");
         r.header.add("Transfer-Encoding", "chunked");
         r.header.add("Host", "evil");
         r.header.add("Trailer", "X");
         r.header.add("User-Agent", "");
         r.close = true;
       },
       "GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\nX-Multi: one  two\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  // Each case edits its own fresh request, so no header carries over, though all share one client
  // and server.
  for (auto& c : cases) {
    Request r = get_request();
    c.edit(r);
    EXPECT_EQ(send(r), c.want) << c.name;
  }
}

TEST_F(Wire, BodiesFramedByLengthOrChunks) {
  {
    PiecesBody body({"hel", "lo"});
    Request r = get_request("PUT");
    r.header.add("User-Agent", "");
    r.body = &body;
    r.content_length = 5;
    // The two pieces arrive joined as "hello", with no marks between them, since the length alone
    // frames the body.
    EXPECT_EQ(send(r), "PUT / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n\r\nhello");
    EXPECT_TRUE(body.closed);
  }
  {
    // Bytes beyond the declared length are read and dropped.
    PiecesBody body({"hello", "world"});
    Request r = get_request("POST");
    r.header.add("User-Agent", "");
    r.body = &body;
    r.content_length = 5;
    EXPECT_EQ(send(r), "POST / HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n\r\nhello");
    EXPECT_TRUE(body.closed);
  }
  {
    PiecesBody body({"abc", "0123456789abcdef0"});
    Request r = get_request("POST");
    r.header.add("User-Agent", "");
    r.body = &body;
    r.content_length = -1;
    r.chunked = true;
    // Declared as X-T then A-T, the names are expected sorted in the Trailer line. Neither gets a
    // value, so no trailer field follows the last chunk.
    r.trailer.declare("X-T");
    r.trailer.declare("A-T");
    // Each piece is one chunk with its size in hex: 3 bytes give "3", 17 bytes give "11".
    EXPECT_EQ(send(r),
              "POST / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\nTrailer: A-T,X-T\r\n"
              "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n11\r\n0123456789abcdef0\r\n0\r\n\r\n");
  }
  {
    // Trailer values present when the body ends follow the last chunk.
    PiecesBody body({"x"});
    Request r = get_request("POST");
    r.header.add("User-Agent", "");
    r.body = &body;
    r.content_length = -1;
    r.chunked = true;
    // Two values under one name: the name is announced once, and each value gets its own line
    // after the last chunk, in the order added.
    r.trailer.add("X-T", "v1");
    r.trailer.add("X-T", "v2");
    EXPECT_EQ(send(r),
              "POST / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n"
              "Accept-Encoding: gzip\r\n\r\n1\r\nx\r\n0\r\nX-T: v1\r\nX-T: v2\r\n\r\n");
  }
}

// Each piece of a chunked upload reaches the upstream as its own chunk
// before the next piece is even read from the client.
TEST(WireStreaming, ChunkedUploadPiecesArriveOneByOne) {
  // Counts the chunks that have fully arrived. The server script raises it and the body's gate
  // reads it, which ties the two sides together.
  std::atomic<int> chunks{0};
  std::string seen;
  std::mutex mu;
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    for (const char* want : {"5\r\nfirst\r\n", "6\r\nsecond\r\n", "5\r\nthird\r\n"}) {
      // Reads exactly one chunk with its framing, for example 10 bytes for "5\r\nfirst\r\n".
      std::string got = co_await p.read_n(std::strlen(want), 2000ms);
      {
        std::lock_guard lk(mu);
        seen += got;
      }
      ++chunks;
    }
    // The last chunk and the empty line, "0\r\n\r\n", are five bytes.
    std::string tail = co_await p.read_n(5);
    {
      std::lock_guard lk(mu);
      seen += tail;
    }
    co_await p.send(kOk0);
    co_await p.read_head(200ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  // Piece i may be read once i chunks have arrived: piece 0 at once, piece 2 after "first" and
  // "second". A client that collected pieces before sending would not meet this condition.
  PiecesBody body({"first", "second", "third"}, [&](std::size_t i) { return chunks.load() >= int(i); });
  Request r = get_request("POST");
  r.body = &body;
  r.content_length = -1;
  r.chunked = true;
  Fetched f = fetch(io, client, r);
  ASSERT_FALSE(f.err) << f.err.text;
  EXPECT_FALSE(body.gate_failed) << "a piece was held back";
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, "5\r\nfirst\r\n6\r\nsecond\r\n5\r\nthird\r\n0\r\n\r\n");
}

// Calls host_value directly, without a server. The target "x" in several rows would show up in the
// result if it were used although the request has a host.
TEST(HostValue, Rules) {
  struct C {
    const char* host;
    const char* target;
    const char* want;
  } cases[] = {
      {"example.com", "127.0.0.1:8080", "example.com"},
      {"example.com:81 junk", "127.0.0.1:8080", "example.com:81"},
      {"", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"[fe80::1%25eth0]:80", "x", "[fe80::1]:80"},
      {"[::1]:80", "x", "[::1]:80"},
      // IDNA2008 refuses symbols; a name that cannot be converted is kept.
      {"\xe2\x98\x83.net", "x", "\xe2\x98\x83.net"},
      {"M\xc3\xbcnchen.DE:80", "x", "xn--mnchen-3ya.de:80"},
  };
  for (auto& c : cases) {
    Request r = get_request();
    r.host = c.host;
    r.target.host = c.target;
    EXPECT_EQ(ug::upstream::host_value(r), c.want) << c.host;
  }
}

}  // namespace
