/*
 * Checks two text helpers against tables: quoting of arbitrary bytes, and the wording for errno
 * values. Quoting works on decoded UTF-8, so the expected form depends on whether the bytes are
 * valid and whether the character is printable. Each loop names the failing input, since the rows
 * share one assertion.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/quote.hpp"
#include "core/syserr.hpp"

namespace {

// The input is a std::string because one row holds a zero byte and needs an explicit length.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"HTP/1.1 200", R"("HTP/1.1 200")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // invalid UTF-8: lone continuation, truncated sequence, overlong, surrogate
      {"\x80", R"("\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      // valid but not printable: C1 control, no-break space, soft hyphen,
      // BOM, interlinear annotation, private use, plane-16 private use
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xb9", R"("\ufff9")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      // U+FFFD itself, correctly encoded, is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ug::quote(c.in), c.want) << "input " << c.in;
}

TEST(Quote, AppendsToExisting) {
  // The text already there must stay as it is, without quotes or escapes.
  std::string s = "err=";
  ug::append_quoted(s, "x\n");
  EXPECT_EQ(s, R"(err="x\n")");
}

TEST(SysErrorText, Table) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "no such file or directory"},   {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},            {EROFS, "read-only file system"},
      {EINVAL, "invalid argument"},            {EADDRINUSE, "address already in use"},
      {EINTR, "interrupted system call"},      {EAGAIN, "resource temporarily unavailable"},
      {EMFILE, "too many open files"},         {ENFILE, "too many open files in system"},
      {ETIMEDOUT, "connection timed out"},     {ENOMEM, "cannot allocate memory"},
      {ENOBUFS, "no buffer space available"},  {EISDIR, "is a directory"},
      {ECONNREFUSED, "connection refused"},    {9999, "errno 9999"},
      {0, "errno 0"},
  };
  // Numbers without a known text, 0 among them, fall back to "errno" and the number.
  for (auto [num, want] : cases) EXPECT_EQ(ug::sys_error_text(num), want) << num;
}

}  // namespace
