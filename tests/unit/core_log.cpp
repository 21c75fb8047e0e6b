#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"

namespace {

TEST(LogPrefix, Format) {
  char buf[40];
  EXPECT_EQ(ug::format_log_prefix({2024, 3, 9, 7, 5, 3}, buf), "2024/03/09 07:05:03 ");
  EXPECT_EQ(ug::format_log_prefix({999, 12, 31, 23, 59, 59}, buf), "0999/12/31 23:59:59 ");
  EXPECT_EQ(ug::format_log_prefix({12345, 1, 1, 0, 0, 0}, buf), "12345/01/01 00:00:00 ");
}

// Captures what log_line writes to standard error.
std::string capture(std::string_view msg) {
  std::fflush(stderr);
  char path[] = "/tmp/ug_log_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  ug::log_line(msg);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char b[256];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(LogLine, Newlines) {
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct {
    std::string msg, body;
  } cases[] = {
      {"sock argument required", "sock argument required\n"},
      {"already ends\n", "already ends\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    std::string got = capture(c.msg);
    ASSERT_GE(got.size(), 20u) << c.msg;
    EXPECT_TRUE(std::regex_search(got, prefix)) << got;
    EXPECT_EQ(got.substr(20), c.body);
  }
}

}  // namespace
