#pragma once
// Diagnostics: every message of the process is one standard log line on
// standard error, "2024/03/09 07:05:03 message\n" in local time. There are no
// levels and no other destination.
//
// May touch: standard error only; used by every module for diagnostics.
#include <string_view>

namespace ug {

// Writes one line: local date and time, a blank, the message, and a newline
// unless the message already ends with one. Formatted and written with one
// write(2) under one process-wide lock, so lines from different threads never
// interleave. A failed write is ignored, except that a write to a pipe
// without a reader ends the process as the broken-pipe signal does.
void log_line(std::string_view msg);

// Writes msg as one log line and ends the process at once with status 1,
// without running destructors or exit handlers.
[[noreturn]] void fatal(std::string_view msg);

// Whether log lines show UTC rather than the local zone (TZ empty, "UTC", or
// naming a zone that cannot be loaded); other time stamps follow the same rule.
bool log_time_is_utc();

// The prefix "YYYY/MM/DD hh:mm:ss " for a broken-down local time; exposed so
// the format can be checked without a clock.
struct LogTime {
  int year, month, day, hour, minute, second;
};
std::string_view format_log_prefix(const LogTime& t, char (&buf)[40]);

}  // namespace ug
