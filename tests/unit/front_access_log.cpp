// The access-log line: combined log format plus the duration, with every
// field escaped so that the file never holds a raw control byte or a quote
// that would end a field early.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "front/access_log.hpp"

namespace {

using namespace std::chrono_literals;
using ug::front::AccessRecord;
using ug::front::AccessTime;
using ug::front::format_access_line;
using ug::front::kMaxAccessLine;

// The buffer is exactly kMaxAccessLine bytes, so the formatter works against its real limit. The
// count it returns, not a terminator, sets the length of the string, so a stray NUL would show up
// in a comparison instead of ending the line.
std::string line_of(const AccessRecord& r, const AccessTime& t) {
  std::vector<char> buf(kMaxAccessLine);
  std::size_t n = format_access_line(r, t, buf);
  return std::string(buf.data(), n);
}

// The month counts from 1, so 3 prints as Mar. The last value is the zone's offset in seconds,
// 3600 for +0100; the hour is already local and prints as it stands.
constexpr AccessTime kMarch{2024, 3, 9, 7, 5, 3, 3600};

struct LineCase {
  const char* name;
  AccessRecord rec;
  AccessTime time;
  std::string want;
};

// The user and the way the request ended are left at their defaults, which the table expects to
// print as a dash each; the tests about those two fields set them afterwards.
AccessRecord rec(std::string_view client, std::string_view method, std::string_view target,
                 std::string_view proto, int status, std::uint64_t bytes, std::string_view referer,
                 std::string_view ua, std::chrono::nanoseconds d) {
  AccessRecord r;
  r.client = client;
  r.method = method;
  r.target = target;
  r.proto = proto;
  r.status = status;
  r.body_bytes = bytes;
  r.referer = referer;
  r.user_agent = ua;
  r.duration = d;
  return r;
}

// The rows pin down that the duration is cut, not rounded, to milliseconds (999'999us gives
// 0.999), and that an empty field or the unnamed peer "@" becomes a dash. A blank is escaped in
// the peer's name, which has no quotes around it, but stays in the quoted user agent. A year below
// 1000 is padded to four digits, and an offset of -(3 * 3600 + 30 * 60) = -12600 seconds prints as
// -0330.
TEST(AccessLine, Table) {
  const LineCase cases[] = {
      {"normal GET from an unnamed peer",
       rec("@", "GET", "/a/b?c=1&d=%20", "HTTP/1.1", 200, 5120, "http://ref.example/p", "curl/8.5.0", 3'400us),
       kMarch,
       "- - - [09/Mar/2024:07:05:03 +0100] \"GET /a/b?c=1&d=%20 HTTP/1.1\" 200 5120 "
       "\"http://ref.example/p\" \"curl/8.5.0\" 0.003 -\n"},
      {"502 from a failed exchange, missing referer",
       rec("@", "POST", "/up", "HTTP/1.0", 502, 0, "", "python-requests/2.31", 1'500ms), kMarch,
       "- - - [09/Mar/2024:07:05:03 +0100] \"POST /up HTTP/1.0\" 502 0 \"-\" \"python-requests/2.31\" 1.500 -\n"},
      {"refusal without a parsed request line",
       rec("@", "", "", "", 400, 15, "", "", 0ns), kMarch,
       "- - - [09/Mar/2024:07:05:03 +0100] \"-\" 400 15 \"-\" \"-\" 0.000 -\n"},
      {"odd bytes in the user agent",
       rec("@", "GET", "/", "HTTP/1.1", 200, 2, "", "a\"b\\c\x01\x7f\xc3\xa9 z\r\n", 12ms), kMarch,
       "- - - [09/Mar/2024:07:05:03 +0100] \"GET / HTTP/1.1\" 200 2 \"-\" "
       "\"a\\x22b\\x5Cc\\x01\\x7F\\xC3\\xA9 z\\x0D\\x0A\" 0.012 -\n"},
      {"quote and control byte in target and referer",
       rec("", "GET", "/x\"y\tz", "HTTP/1.1", 404, 9, "\"><script>", "ua", 61s), kMarch,
       "- - - [09/Mar/2024:07:05:03 +0100] \"GET /x\\x22y\\x09z HTTP/1.1\" 404 9 \"\\x22><script>\" \"ua\" 61.000 -\n"},
      {"named peer with a blank in its path",
       rec("/run/my app.sock", "HEAD", "/", "HTTP/1.1", 304, 0, "", "", 999'999us), kMarch,
       "/run/my\\x20app.sock - - [09/Mar/2024:07:05:03 +0100] \"HEAD / HTTP/1.1\" 304 0 \"-\" \"-\" 0.999 -\n"},
      {"abstract peer name, zone west of UTC",
       rec("@peer", "GET", "/", "HTTP/1.1", 101, 0, "", "", 2s), AccessTime{999, 12, 31, 23, 59, 59, -(3 * 3600 + 30 * 60)},
       "@peer - - [31/Dec/0999:23:59:59 -0330] \"GET / HTTP/1.1\" 101 0 \"-\" \"-\" 2.000 -\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.rec, c.time), c.want) << c.name;
}

// Uid 0 is a real user and must print as 0, so -1 stands for no known user. The eight characters
// compared reach just past the user field, to the bracket and the first digit of the day.
TEST(AccessLine, UserFieldShowsTheUid) {
  AccessRecord r = rec("@", "GET", "/", "HTTP/1.1", 403, 13, "", "", 0ns);
  r.user = 4101;
  EXPECT_EQ(line_of(r, kMarch), "- - 4101 [09/Mar/2024:07:05:03 +0100] \"GET / HTTP/1.1\" 403 13 \"-\" \"-\" 0.000 -\n");
  r.user = 0;
  EXPECT_EQ(line_of(r, kMarch).substr(0, 8), "- - 0 [0");
  r.user = -1;
  EXPECT_EQ(line_of(r, kMarch).substr(0, 8), "- - - [0");
}

TEST(AccessLine, LastFieldSaysHowTheRequestEnded) {
  using ug::front::RequestEnd;
  const std::pair<RequestEnd, std::string_view> cases[] = {
      {RequestEnd::whole, "-"},
      {RequestEnd::client_gone, "client-gone"},
      {RequestEnd::write_timeout, "write-timeout"},
      {RequestEnd::read_timeout, "read-timeout"},
      {RequestEnd::stall_timeout, "stall-timeout"},
      {RequestEnd::upstream_error, "upstream-error"},
      {RequestEnd::drain, "drain"},
  };
  // Apart from its last word the line must not change with the way the request ended.
  for (auto [end, word] : cases) {
    AccessRecord r = rec("@", "GET", "/events", "HTTP/1.1", 200, 60, "", "", 3'001ms);
    r.end = end;
    EXPECT_EQ(line_of(r, kMarch),
              "- - - [09/Mar/2024:07:05:03 +0100] \"GET /events HTTP/1.1\" 200 60 \"-\" \"-\" 3.001 " +
                  std::string(word) + "\n");
  }
}

// Whatever the fields hold: one line, six quotes that delimit three quoted
// fields, no raw control byte, no byte above 0x7e, at most the line's size.
void expect_safe(const std::string& line) {
  // This has to stop the function, since line.back() below is undefined on an empty string. It
  // returns from here only; the calling test goes on.
  ASSERT_FALSE(line.empty());
  EXPECT_LE(line.size(), kMaxAccessLine);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // A quote among a field's own bytes must come out as \x22, so a seventh quote means that one
  // slipped through, and fewer than six that a delimiter was lost.
  EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 6) << line;
  // The bound leaves out the final newline, the one control byte allowed. The cast to unsigned
  // makes 0xC3 report as 195 rather than as -61 where char is signed.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " at " << i;
  }
}

TEST(AccessLine, ArbitraryBytesStaySafe) {
  std::mt19937 rng(15);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 300);
  auto random_text = [&] {
    std::string s(static_cast<std::size_t>(len(rng)), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    std::string client = random_text(), method = random_text(), target = random_text(), proto = random_text(),
                referer = random_text(), ua = random_text();
    // An empty method is how a refusal without a request line is recorded, so a one-letter method
    // keeps this a record of a parsed request.
    if (method.empty()) method = "M";
    expect_safe(line_of(rec(client, method, target, proto, 200, 1, referer, ua, 1ms), kMarch));
  }
}

TEST(AccessLine, HugeFieldsAreCutAtWholeEscapes) {
  // A target of a megabyte of control bytes, and long headers: the line stays
  // within its size, and every field ends after a whole escape.
  std::string target(1 << 20, '\x01');
  std::string ua(1 << 16, '\x02');
  std::string referer(1 << 16, 'r');
  std::string line = line_of(rec("@", "GET", target, "HTTP/1.1", 414, 0, referer, ua, 5ms), kMarch);
  expect_safe(line);
  auto q1 = line.find('"'), q2 = line.find('"', q1 + 1);
  std::string request = line.substr(q1 + 1, q2 - q1 - 1);
  ASSERT_TRUE(request.starts_with("GET \\x01"));
  // After "GET " only escapes of four characters may remain, so any remainder means a cut in the
  // middle of one. The protocol would show too: a blank and HTTP/1.1 are 9 characters, which leave
  // 1 over.
  EXPECT_EQ((request.size() - 4) % 4, 0u) << "cut inside an escape";
  EXPECT_GT(request.size(), 4000u);
  // The status and everything after it survive.
  EXPECT_NE(line.find("\" 414 0 \"rrr"), std::string::npos);
  EXPECT_TRUE(line.ends_with("\\x02\" 0.005 -\n"));
}

TEST(AccessLine, TimeIsTheMomentsSecondInTheLogZone) {
  // Whatever the zone: the fields less the offset give back the moment.
  const auto moment = std::chrono::system_clock::from_time_t(1710000000) + 999ms;
  AccessTime t = ug::front::access_time(moment);
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // timegm reads the fields as UTC, while they hold UTC plus the offset. At +0100 they say 17:00,
  // timegm gives 1710003600, and taking off 3600 gives the moment back. The extra 999 ms must have
  // been dropped, as rounding up would give 1710000001.
  EXPECT_EQ(timegm(&tm) - t.utc_offset, 1710000000);
}

}  // namespace
