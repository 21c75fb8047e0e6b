/*
 * Checks the fixed 29-character HTTP date for known times, including a leap day, and for the
 * current time.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ug::http;

namespace {

TEST(HttpDate, FixedForm) {
  struct Case {
    std::time_t t;
    std::string want;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    char buf[kHttpDateSize];
    format_http_date(c.t, buf);
    // The length is passed because buf has no room for a terminating zero.
    EXPECT_EQ(std::string(buf, kHttpDateSize), c.want) << c.t;
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(c.t)), c.want);
  }
}

TEST(HttpDate, NowIsTheCurrentSecond) {
  auto before = std::chrono::system_clock::now();
  std::string now(http_date_now());
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(now.size(), kHttpDateSize);
  // The second may turn between the calls, so the time before or after may match.
  EXPECT_TRUE(now == http_date(before) || now == http_date(after)) << now;
  EXPECT_EQ(now.substr(25), " GMT");
}

}  // namespace
