/*
 * Pins the status phrases, the status line writer and the body rule to fixed tables, then checks
 * the writer again against snprintf over a wide range of codes. status_text answers an empty
 * string for a code without a phrase, and the line tests rest on that: an empty phrase selects the
 * "status code N" form.
 */
#include <vector>
#include <cstdio>
#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ug::http;

namespace {

TEST(StatusText, PhrasesAndCount) {
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {100, "Continue"},         {101, "Switching Protocols"},
      {103, "Early Hints"},      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},          {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},     {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {502, "Bad Gateway"},      {511, "Network Authentication Required"},
      {299, ""},                 {306, ""},
      {420, ""},                 {509, ""},
      {0, ""},                   {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.want) << c.code;
  int known = 0;
  // Counting the phrases catches an entry gained or lost that the table above does not name. A
  // phrase added on purpose has to raise the 62.
  for (int code = 0; code < 1000; ++code) known += !status_text(code).empty();
  EXPECT_EQ(known, 62);
}

TEST(StatusLine, CodeAndText) {
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {200, "200 OK\r\n"},
      {404, "404 Not Found\r\n"},
      {299, "299 status code 299\r\n"},
      {99, "099 status code 99\r\n"},
      {7, "007 status code 7\r\n"},
      {999, "999 status code 999\r\n"},
  };
  for (const auto& c : cases) {
    // The prefix shows that the function appends and keeps what the string already holds.
    std::string out = "HTTP/1.1 ";
    append_status_code_and_text(out, c.code);
    EXPECT_EQ(out, "HTTP/1.1 " + c.want);
  }
}

// The line agrees with printf's "%03d" and "%d" for every code, reachable or
// not.
TEST(StatusLine, AgreesWithPrintfForAnyCode) {
  std::vector<int> codes;
  for (int c = -1100; c <= 1100; ++c) codes.push_back(c);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, and a
  // wider type would break the list's single element type.
  for (int c : {12345, -12345, 2147483647, -2147483647 - 1}) codes.push_back(c);
  for (int code : codes) {
    char buf[64];
    std::string_view text = status_text(code);
    // The width of %03d includes the sign, so -5 gives "-05 status code -5".
    int n = text.empty() ? std::snprintf(buf, sizeof buf, "%03d status code %d\r\n", code, code)
                         : std::snprintf(buf, sizeof buf, "%03d ", code);
    std::string want(buf, static_cast<std::size_t>(n));
    if (!text.empty()) want.append(text).append("\r\n");
    std::string out;
    append_status_code_and_text(out, code);
    ASSERT_EQ(out, want) << code;
  }
}

TEST(StatusBody, StatusesWithoutBody) {
  for (int code : {100, 101, 103, 150, 199, 204, 304}) EXPECT_FALSE(status_allows_body(code)) << code;
  // 299 and 999 have no phrase and still allow a body, so the two rules are independent.
  for (int code : {200, 201, 205, 299, 303, 305, 404, 500, 999}) EXPECT_TRUE(status_allows_body(code)) << code;
}

}  // namespace
