#pragma once
// The fixed HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT" (29 bytes, UTC).
//
// May touch: the system clock and a per-thread cache of the last formatted
// second; nothing shared between threads. Used by front (the Date header).
#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace ug::http {

inline constexpr std::size_t kHttpDateSize = 29;

// Writes the moment (seconds since the epoch, UTC) in the HTTP date form.
void format_http_date(std::time_t t, char (&out)[kHttpDateSize]);
std::string http_date(std::chrono::system_clock::time_point t);

// The present moment in the HTTP date form, formatted at most once per second
// per thread; the view stays valid on this thread until the next call.
std::string_view http_date_now();

}  // namespace ug::http
