/*
 * Renders moments in the 29-byte HTTP form by writing each field at a fixed offset, with day and
 * month names from its own tables, so the locale plays no part. The string and cached variants
 * both go through the one formatter, which writes no terminating NUL; they therefore pass the
 * length along explicitly.
 */
#include "http/date.hpp"

#include <cstring>

namespace ug::http {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes exactly two digits, zero-padded: 7 gives "07". The value must lie in 0 to 99, or the
// first character is no digit.
void two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

void format_http_date(std::time_t t, char (&out)[kHttpDateSize]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  two(out + 12, (year / 100) % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string http_date(std::chrono::system_clock::time_point t) {
  char buf[kHttpDateSize];
  format_http_date(std::chrono::system_clock::to_time_t(t), buf);
  return std::string(buf, kHttpDateSize);
}

std::string_view http_date_now() {
  // Every answer carries a Date line; formatting it once a second is enough.
  struct Cache {
    // No present-day clock second equals -1, so a thread's first call formats the text before it
    // is returned.
    std::time_t sec = -1;
    char text[kHttpDateSize];
  };
  thread_local Cache cache;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cache.sec) {
    format_http_date(now, cache.text);
    cache.sec = now;
  }
  return {cache.text, kHttpDateSize};
}

}  // namespace ug::http
