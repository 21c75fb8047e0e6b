#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/listener.hpp"
#include "app/serve_loop.hpp"
#include "app/upstream_address.hpp"
#include "app/workers.hpp"

namespace {

using std::chrono::milliseconds;

TEST(Backlog, FromText) {
  const struct {
    std::string text;
    bool readable;
    int want;
  } cases[] = {
      {"4096\n", true, 4096},       {"", false, 128},          {"", true, 128},
      {"\n4096\n", true, 128},      {"  \t512 7\n", true, 512}, {"abc\n", true, 128},
      {"12ab\n", true, 12},         {"0\n", true, 128},        {"100000\n", true, 65535},
      {"16777214\n", true, 65535},  {"16777215\n", true, 128},  {"99999999999\n", true, 128},
      {"65535", true, 65535},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ug::app::backlog_from_text(c.text, c.readable), c.want) << '"' << c.text << '"';
}

TEST(AcceptBackoff, DelaysDoubleUpToOneSecond) {
  const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  milliseconds d{0};
  for (const char* w : want) {
    d = ug::app::next_accept_delay(d);
    EXPECT_EQ(ug::app::format_delay(d), w);
  }
}

TEST(UpstreamAddress, Accepted) {
  const struct {
    std::string value, host;
    int port;
    std::string path, query;
  } cases[] = {
      {"", "127.0.0.1", 8080, "", ""},
      {"http://127.0.0.1:9000", "127.0.0.1", 9000, "", ""},
      {"http://localhost", "localhost", 80, "", ""},
      {"HTTP://h:1/base/?a=1", "h", 1, "/base/", "a=1"},
      {"http://[::1]:81/", "::1", 81, "/", ""},
      {"http://[::1]", "::1", 80, "", ""},
  };
  for (const auto& c : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    ASSERT_TRUE(ug::app::parse_upstream_address(c.value, a, err)) << c.value << ": " << err;
    EXPECT_EQ(a.host, c.host) << c.value;
    EXPECT_EQ(a.port, c.port) << c.value;
    EXPECT_EQ(a.url.scheme, "http") << c.value;
    EXPECT_EQ(a.url.path, c.path) << c.value;
    EXPECT_EQ(a.url.raw_query, c.query) << c.value;
  }
}

TEST(UpstreamAddress, DialHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1"}, {"http://[::1]:9", "::1"}, {"http://localhost:9", "127.0.0.1"}};
  for (auto [value, want] : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    ASSERT_TRUE(ug::app::parse_upstream_address(value, a, err)) << value;
    ASSERT_TRUE(ug::app::resolve_upstream_address(value, a, err)) << value << ": " << err;
    EXPECT_EQ(a.dial_host, want) << value;
  }
}

TEST(UpstreamAddress, Refused) {
  const char* cases[] = {"ftp://x",       "http://",          "http:///p",   "127.0.0.1:8080",
                         "http://h:",     "http://h:0",       "http://h:65536", "http://h:8x",
                         "http://u@h/",   "http://h/#frag",   "http:h",      "/only/path",
                         "http://a b/",   "https://h",        "http://h:123456"};
  for (const char* v : cases) {
    ug::app::UpstreamAddress a;
    std::string err;
    EXPECT_FALSE(ug::app::parse_upstream_address(v, a, err)) << v;
    EXPECT_EQ(err, "invalid -url \"" + std::string(v) + "\": want http://host[:port][/path]");
  }
}

TEST(Listener, PathLengthRule) {
  std::string err;
  EXPECT_EQ(ug::app::open_listener("/tmp/" + std::string(103, 'x'), err), -1);
  EXPECT_EQ(err, "listen unix /tmp/" + std::string(103, 'x') + ": bind: invalid argument");
  std::string too_long = "@" + std::string(108, 'y');
  EXPECT_EQ(ug::app::open_listener(too_long, err), -1);
  EXPECT_EQ(err, "listen unix " + too_long + ": bind: invalid argument");
}

TEST(Workers, RoundRobin) {
  ug::app::WorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  asio::io_context* seen[4];
  for (auto& s : seen) s = &pool.next();
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_GE(ug::app::usable_cpus(), 1u);
}

}  // namespace
