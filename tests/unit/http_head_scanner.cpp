#include "http/head_scanner.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/quote.hpp"

using ug::http::HeadScanner;
using Verdict = HeadScanner::Verdict;
using Fault = HeadScanner::Fault;
using Start = HeadScanner::Start;

namespace {

struct Case {
  const char* name;
  Start start;
  std::string input;
  Verdict verdict;
  Fault fault;
  std::size_t at;            // complete: bytes of the head; refused: the line at fault
  std::size_t block = 0;     // where the header block begins
  bool continued = false;
};

constexpr Start L = Start::line, N = Start::none;
constexpr Verdict more = Verdict::more, refused = Verdict::refused, complete = Verdict::complete;

const Case kCases[] = {
    {"nothing yet", L, "", more, Fault::none, 0},
    {"inside the start line", L, "GET / HT", more, Fault::none, 0},
    {"start line whole", L, "GET / HTTP/1.1\r\n", more, Fault::none, 0, 16},
    {"head without fields", L, "GET / HTTP/1.1\r\n\r\nBODY", complete, Fault::none, 18, 16},
    {"bare line feeds", L, "GET / HTTP/1.0\n\nX", complete, Fault::none, 16, 15},
    {"ordinary head", L, "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\nrest", complete, Fault::none, 35, 16},
    // Whatever the start line holds is its parser's business.
    {"start line passed over", L, " \r\r\n\r\n", complete, Fault::none, 6, 4},
    {"empty start line", L, "\r\nHost: h\r\n\r\n", complete, Fault::none, 13, 2},
    {"inside the end", L, "GET / HTTP/1.1\r\nHost: h\r\n\r", more, Fault::none, 0, 16},
    {"field not yet settled", L, "GET / HTTP/1.1\r\nHost: h\r\n", more, Fault::none, 0, 16},
    {"continued field", L, "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n c\r\n\r\n", complete, Fault::none, 32, 16, true},
    {"initial blank", L, "GET / HTTP/1.1\r\n Host: h\r\n\r\n", refused, Fault::initial_blank, 16, 16},
    {"initial tab in a block", N, "\tA\r\n\r\n", refused, Fault::initial_blank, 0},
    {"initial blank not yet whole", N, " A: 1", more, Fault::none, 0},
    // A field without a colon is settled by the first byte of a line that
    // does not continue it, not before.
    {"missing colon settled by the next line", L, "GET / HTTP/1.1\r\nNoColon\r\nH", refused, Fault::missing_colon, 16,
     16},
    {"missing colon may still be continued", L, "GET / HTTP/1.1\r\nNoColon\r\n", more, Fault::none, 0, 16},
    {"missing colon then a blank byte", L, "GET / HTTP/1.1\r\nNoColon\r\n ", more, Fault::none, 0, 16, false},
    {"colon in the continuation", N, "No\r\n Colon: here\r\n\r\n", complete, Fault::none, 20, 0, true},
    {"missing colon at the end", N, "A: 1\r\nX\r\n \r\n\r\n", refused, Fault::missing_colon, 6, 0, true},
    {"missing colon before the end", N, "NoColon\r\n\r\n", refused, Fault::missing_colon, 0},
    {"line of carriage returns", N, "A: 1\r\n\r\r\n\r\n", refused, Fault::blank_field, 6},
    {"carriage returns and blanks", N, "A: 1\r\n\r \t\r\r\nB: 2\r\n", refused, Fault::blank_field, 6},
    // A CR that begins a line is part of the name, not a line end.
    {"carriage return led field", N, "\rTransfer-Encoding: chunked\r\n\r\n", complete, Fault::none, 31},
    {"carriage return before a colon", N, "\r: v\r\n\r\n", complete, Fault::none, 8},
    {"stray carriage return in a value", N, "X: v\r\r\n\r\n", complete, Fault::none, 9},
    {"empty block", N, "\r\nnext", complete, Fault::none, 2},
    {"empty name", N, ": v\r\n:\r\n\r\n", complete, Fault::none, 10},
};

// Feeds the input one more byte per call to one scanner, each call with
// every byte so far, and returns the last result; every result before must
// be "more" until the first one that is not, and the same from then on.
HeadScanner::Result scan_bytewise(const Case& c, HeadScanner& s) {
  HeadScanner::Result first_settled;
  bool settled = false;
  HeadScanner::Result r;
  for (std::size_t n = 0; n <= c.input.size(); ++n) {
    r = s.scan(std::string_view(c.input).substr(0, n));
    if (settled) {
      EXPECT_EQ(r.verdict, first_settled.verdict) << c.name << " at " << n;
      EXPECT_EQ(r.at, first_settled.at) << c.name << " at " << n;
    } else if (r.verdict != Verdict::more) {
      first_settled = r;
      settled = true;
    } else {
      EXPECT_EQ(r.at, 0u) << c.name;
    }
  }
  return r;
}

TEST(HeadScanner, Table) {
  for (const Case& c : kCases) {
    HeadScanner whole(c.start);
    const HeadScanner::Result r = whole.scan(c.input);
    EXPECT_EQ(r.verdict, c.verdict) << c.name << ": " << ug::quote(c.input);
    EXPECT_EQ(r.fault, c.fault) << c.name;
    EXPECT_EQ(r.at, c.at) << c.name;
    EXPECT_EQ(whole.start_line_end(), c.block) << c.name;
    EXPECT_EQ(whole.continued(), c.continued) << c.name;

    // In parts, resuming each time where it stopped: the same answer.
    HeadScanner parts(c.start);
    const HeadScanner::Result p = scan_bytewise(c, parts);
    EXPECT_EQ(p.verdict, r.verdict) << c.name << " (bytewise)";
    EXPECT_EQ(p.fault, r.fault) << c.name << " (bytewise)";
    EXPECT_EQ(p.at, r.at) << c.name << " (bytewise)";
    EXPECT_EQ(parts.start_line_end(), c.block) << c.name << " (bytewise)";
  }
}

TEST(HeadScanner, ResumesWithoutLookingBack) {
  // Lines it has passed are not looked at again: the second call finds the
  // end, whatever has become of the bytes before its place.
  HeadScanner s;
  EXPECT_EQ(s.scan("GET / HTTP/1.1\r\nA: 1\r\n").verdict, Verdict::more);
  const HeadScanner::Result r = s.scan("GET / HTTP/1.1\r\nA  1\r\n\r\n");
  EXPECT_EQ(r.verdict, Verdict::complete);
  EXPECT_EQ(r.at, 24u);
  // A fresh scanner over the same bytes refuses the field without a colon.
  HeadScanner fresh;
  EXPECT_EQ(fresh.scan("GET / HTTP/1.1\r\nA  1\r\n\r\n").fault, Fault::missing_colon);
}

TEST(HeadScanner, SettledStaysSettledAndResetStartsOver) {
  HeadScanner s(Start::none);
  EXPECT_EQ(s.scan("NoColon\r\nX").verdict, Verdict::refused);
  EXPECT_EQ(s.scan("A: 1\r\n\r\n").verdict, Verdict::refused);
  s.reset(Start::none);
  const HeadScanner::Result r = s.scan("A: 1\r\n\r\n");
  EXPECT_EQ(r.verdict, Verdict::complete);
  EXPECT_EQ(r.at, 8u);
  EXPECT_FALSE(s.continued());
}

// The fields it lists are where a plain search finds them, whatever their
// lengths: names and values of every length around the 64-byte steps the
// scanner looks through, colons in the start line and in values, heads that
// end at every such length, whole and in parts.
TEST(HeadScanner, ListsEveryLineWhereItIs) {
  for (std::size_t name_len = 1; name_len <= 70; name_len += 3) {
    for (std::size_t value_len = 0; value_len <= 140; value_len += 7) {
      std::string head = "GET http://h:1/ HTTP/1.1\r\n";
      for (int i = 0; i < 5; ++i) {
        head += std::string(name_len + i, 'n') + ":" + std::string(value_len + 2 * i, i % 2 ? ':' : 'v') + "\r\n";
        if (i == 3) head += "X" + std::string(value_len, 'w') + "\r\n\t: c\r\n";
      }
      head += "\r\n";
      for (const bool parts : {false, true}) {
        HeadScanner s;
        HeadScanner::Result r;
        if (parts)
          for (std::size_t n = 0; n <= head.size(); n += 13) r = s.scan(std::string_view(head).substr(0, n));
        r = s.scan(head);
        ASSERT_EQ(r.verdict, Verdict::complete) << ug::quote(head);
        ASSERT_EQ(r.at, head.size());
        ASSERT_TRUE(s.continued());
        std::size_t begin = s.start_line_end(), listed = 0;
        ASSERT_EQ(begin, head.find('\n') + 1);
        while (head.compare(begin, 2, "\r\n") != 0) {
          const std::size_t lf = head.find('\n', begin);
          if (head[begin] != '\t') {
            ASSERT_LT(listed, s.lines());
            const HeadScanner::Line& l = s.line_at(listed++);
            EXPECT_EQ(l.lf, lf) << ug::quote(head);
            const std::size_t colon = head.find(':', begin);
            EXPECT_EQ(l.colon, colon < lf ? colon : lf) << ug::quote(head);
          }
          begin = lf + 1;
        }
        EXPECT_EQ(listed, s.lines());
      }
    }
  }
}

}  // namespace
