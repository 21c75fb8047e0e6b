// Transparent decompression of gzip answers, and when it does not happen.
#include <gtest/gtest.h>
#include <zlib.h>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

const std::string kText = "hello, compressed world";

// The two forms differ in framing and in the case of the coding name, GZIP against gzip, so the
// decoding test also shows that the name is matched without regard to case.
std::string gzip_answer(bool chunked = false) {
  std::string z = gzip(kText);
  if (chunked) {
    char size[32];
    // A chunk size is written in hexadecimal without a prefix: 43 bytes would be announced as 2b.
    std::snprintf(size, sizeof size, "%zx", z.size());
    return "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
           "\r\n" + z + "\r\n0\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z;
}

TEST(Gzip, DecodedWhenOfferedAndConnectionReused) {
  for (bool chunked : {false, true}) {
    ScriptServer server(keep_answering(gzip_answer(chunked)));
    ug::Loop io;
    Client client(settings_for(server.port()));
    // The second round can only share the first one's connection if the first body was read
    // through to the end of its framing.
    for (int i = 0; i < 2; ++i) {
      Request r = get_request();
      Fetched f = fetch(io, client, r);
      ASSERT_FALSE(f.err) << f.err.text;
      EXPECT_EQ(f.body, kText);
      EXPECT_EQ(f.body_err.text, "");
      EXPECT_TRUE(f.resp->uncompressed);
      // Both fields describe the compressed bytes, so they go once the body is decoded, and -1
      // stands for a length not known in advance.
      EXPECT_FALSE(f.resp->header.has("Content-Encoding"));
      EXPECT_FALSE(f.resp->header.has("Content-Length"));
      EXPECT_EQ(f.resp->content_length, -1);
    }
    // The decoded body ended only with the compressed one: reuse as usual.
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(Gzip, NotDecodedWithoutOwnOffer) {
  // Compressing the same text with the same settings gives the same bytes as in gzip_answer, so z
  // can be compared with an undecoded body.
  std::string z = gzip(kText);
  struct C {
    const char* name;
    std::string method;
    std::string answer;
    std::function<void(Request&)> edit;
    std::string body;
  } cases[] = {
      {"client asked for gzip itself", "GET", gzip_answer(), [](Request& r) { r.header.add("Accept-Encoding", "gzip"); },
       z},
      {"range request", "GET", gzip_answer(), [](Request& r) { r.header.add("Range", "bytes=0-"); }, z},
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", [](Request&) {}, ""},
      {"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\n\r\n", [](Request&) {}, ""},
  };
  for (auto& c : cases) {
    ScriptServer server(keep_answering(c.answer));
    ug::Loop io;
    Client client(settings_for(server.port()));
    Request r = get_request(c.method);
    c.edit(r);
    Fetched f = fetch(io, client, r);
    ASSERT_FALSE(f.err) << c.name << ": " << f.err.text;
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_FALSE(f.resp->uncompressed) << c.name;
    EXPECT_TRUE(f.resp->header.has("Content-Encoding")) << c.name;
  }
}

TEST(Gzip, CorruptBodyFailsTheReadAndClosesTheConnection) {
  std::string z = gzip(kText);
  z[z.size() - 8] ^= 0x40;  // checksum
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    std::string head = co_await p.read_head();
    if (head.empty()) co_return;
    co_await p.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(z.size()) + "\r\n\r\n" + z);
    closed = co_await p.wait_closed(3000ms);
  });
  ug::Loop io;
  Client client(settings_for(server.port()));
  Request r = get_request();
  Fetched f = fetch(io, client, r);
  ASSERT_FALSE(f.err);
  EXPECT_EQ(f.body_err.text, "gzip: invalid checksum");
  EXPECT_TRUE(run_until(io, [&] { return closed.load(); }));
  EXPECT_EQ(client.idle_count(), 0u);
}

}  // namespace
