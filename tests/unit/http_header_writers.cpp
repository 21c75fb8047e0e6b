#include "http/header_writers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/header_map.hpp"

using namespace ug::http;

namespace {

TEST(CleanValue, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"}, {"  \t padded \t ", "padded"}, {"a\nb", "a b"}, {"a\r\nb", "a  b"},
      {"\r\nlead", "lead"}, {"trail\r\n", "trail"},       {"", ""},        {" \r\n\t ", ""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_clean_value(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

// A value as it is written: every CR and LF a space.
std::string cleaned(std::string v) {
  for (char& ch : v)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return v;
}

// Short lines written one by one (names not in the map's order): a CR or LF
// anywhere in a value, at any length, is still cleaned.
TEST(HeaderMap, ShortLinesOutOfOrderAreCleaned) {
  for (std::size_t len = 1; len <= 30; ++len)
    for (std::size_t at = 0; at <= len; ++at)
      for (char c : {'\r', '\n', 'v'}) {
        std::string value(len, 'v');
        if (at < len) value[at] = c;
        HeaderMap h;
        // In the map's bytes: Ab, A, Zz; written: A, Ab, Zz, each alone.
        h.add("Ab", "b");
        h.add("A", value);
        h.add("Zz", "z");
        const std::string clean = cleaned(value);
        std::string want = "A: " + std::string(trim_space(clean)) + "\r\nAb: b\r\nZz: z\r\n", got;
        append_header_lines(got, h);
        ASSERT_EQ(got, want) << len << " " << at;
      }
}

// The same for lines longer than a short copy (up to several sixteen-byte
// moves), with a well-known name among them so the names come out of the
// set of those present: a CR or LF at any place, also where the moves
// overlap, is cleaned.
TEST(HeaderMap, LongLinesOutOfOrderAreCleaned) {
  for (std::size_t len = 24; len <= 80; ++len)
    for (std::size_t at = 0; at <= len; ++at)
      for (char c : {'\r', '\n'}) {
        std::string value(len, 'v');
        if (at < len) value[at] = c;
        HeaderMap h;
        h.add("Server", "s");
        h.add("A", value);
        h.add("Date", "d");
        const std::string clean = cleaned(value);
        std::string want = "A: " + std::string(trim_space(clean)) + "\r\nDate: d\r\nServer: s\r\n", got;
        append_header_lines(got, h);
        ASSERT_EQ(got, want) << len << " " << at;
        got.clear();
        append_header_lines_except(got, h, {WellKnown::date});
        ASSERT_EQ(got, "A: " + std::string(trim_space(clean)) + "\r\nServer: s\r\n") << len << " " << at;
      }
}

}  // namespace
