#include "http/status_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using ug::http::append_status_line;

namespace {

// The status line from the reason phrase table, and from a reason of the
// caller's, kept as it is.
TEST(StatusLineWriter, Cases) {
  struct Case {
    int major, minor, code;
    const char* reason;  // null: the table's phrase
    std::string want;
  } cases[] = {
      {1, 1, 200, nullptr, "HTTP/1.1 200 OK\r\n"},
      {1, 0, 404, nullptr, "HTTP/1.0 404 Not Found\r\n"},
      {1, 1, 299, nullptr, "HTTP/1.1 299 status code 299\r\n"},
      {1, 1, 7, nullptr, "HTTP/1.1 007 status code 7\r\n"},
      {1, 1, 101, "", "HTTP/1.1 101 \r\n"},
      {1, 0, 101, "Switching Protocols", "HTTP/1.0 101 Switching Protocols\r\n"},
      {1, 1, 400, "Bad Request: missing required Host header", "HTTP/1.1 400 Bad Request: missing required Host header\r\n"},
      {1, 1, 101, "Custom reason, not the table's", "HTTP/1.1 101 Custom reason, not the table's\r\n"},
      {2, 0, 101, "x", "HTTP/2.0 101 x\r\n"},
      {10, 12, 101, "x", "HTTP/10.12 101 x\r\n"},
      {-1, 0, 101, "x", "HTTP/-1.0 101 x\r\n"},
      {1, 1, 7, "x", "HTTP/1.1 007 x\r\n"},
  };
  for (const auto& c : cases) {
    std::string out = "before ";
    if (c.reason == nullptr)
      append_status_line(out, c.major, c.minor, c.code);
    else
      append_status_line(out, c.major, c.minor, c.code, c.reason);
    EXPECT_EQ(out, "before " + c.want) << c.major << "." << c.minor << " " << c.code;
  }
}

// Any version agrees with printf's "HTTP/%d.%d %03d ".
TEST(StatusLineWriter, VersionsAgreeWithPrintf) {
  for (int major = -12; major <= 12; ++major)
    for (int minor = -12; minor <= 12; ++minor) {
      char buf[64];
      const int n = std::snprintf(buf, sizeof buf, "HTTP/%d.%d %03d why\r\n", major, minor, 101);
      std::string out;
      append_status_line(out, major, minor, 101, "why");
      ASSERT_EQ(out, std::string(buf, static_cast<std::size_t>(n))) << major << "." << minor;
    }
}

}  // namespace
