/*
 * Checks the text and the delivery of log lines: the time prefix, the newline at the end, whole
 * lines under concurrency, and the fatal exit. log_line writes to descriptor 2, so the tests point
 * that descriptor at a temporary file, log, put the saved descriptor back and then read the file.
 * The prefix is 20 characters long for a four-digit year, and the body checks cut there.
 * Descriptor 2 belongs to the whole process, so other output to it during a redirection would land
 * in the file too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"

namespace {

TEST(LogPrefix, Format) {
  char buf[40];
  // The year is padded to at least four digits but not cut: 999 becomes 0999, and 12345 makes the
  // prefix 21 characters long.
  EXPECT_EQ(ug::format_log_prefix({2024, 3, 9, 7, 5, 3}, buf), "2024/03/09 07:05:03 ");
  EXPECT_EQ(ug::format_log_prefix({999, 12, 31, 23, 59, 59}, buf), "0999/12/31 23:59:59 ");
  EXPECT_EQ(ug::format_log_prefix({12345, 1, 1, 0, 0, 0}, buf), "12345/01/01 00:00:00 ");
}

// Captures what log_line writes to standard error.
std::string capture(std::string_view msg) {
  // Text still buffered for stderr has to leave before the switch, or it could end up in the file.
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
  // The duplicated descriptor shares its file offset with fd, so after the write fd stands at the
  // end and must be rewound.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// "dddd/dd/dd dd:dd:dd " at the start.
bool has_prefix_shape(const std::string& s) {
  // A d stands for a digit and other characters for themselves; text after the shape is ignored.
  const char* shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; shape[i]; ++i) {
    if (i >= s.size()) return false;
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogLine, Newlines) {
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
    // The assertion also guards substr(20), which throws on a shorter string.
    ASSERT_GE(got.size(), 20u) << c.msg;
    EXPECT_TRUE(has_prefix_shape(got)) << got;
    EXPECT_EQ(got.substr(20), c.body);
  }
}

// Lines from many threads at once arrive whole: each in one write.
TEST(LogLine, ConcurrentLinesNeverMix) {
  std::fflush(stderr);
  char path[] = "/tmp/ug_logmt_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // Each thread repeats its own letter 300 times, so a piece of another thread's line shows in
      // the body.
      std::string msg = "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ug::log_line(msg);
    });
  for (auto& t : ts) t.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char b[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_TRUE(has_prefix_shape(line)) << line;
    std::string body = line.substr(20);
    // Index 7 is the character after "thread "; one digit is enough while kThreads is at most 10.
    int t = body[7] - '0';
    EXPECT_EQ(body, "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t)));
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(Fatal, WritesTheLineAndExitsWithOne) {
  // The call runs in a child process, so its exit leaves the test program running, and the pattern
  // is matched against the child's stderr.
  EXPECT_EXIT(ug::fatal("listen unix /x: bind: invalid argument"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen unix /x: bind: invalid argument\n$");
}

}  // namespace
