#include "core/log.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace ug {
namespace {

std::mutex log_mutex;

// The zone is decided once, at the first line. TZ unset means the system's
// default zone; TZ empty or "UTC" means UTC; a TZ naming a zone that cannot be
// loaded also means UTC, where the C library would otherwise fall back to
// reading the name as a POSIX rule.
bool use_utc() {
  static const bool utc = [] {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr) {
      tzset();
      return false;
    }
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return true;
    std::string path;
    if (name.front() == '/') {
      path = name;
    } else {
      if (name.find("..") != std::string_view::npos) return true;
      path = "/usr/share/zoneinfo/";
      path += name;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    tzset();
    return false;
  }();
  return utc;
}

// Settle the zone before main runs: reading the zone file later could fail
// when descriptors run short, and the lines would silently switch to UTC.
const bool zone_settled = use_utc() || true;

void write_all_or_ignore(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        // Broken-pipe is ignored process-wide for the sake of sockets; a
        // log line nobody can read still ends the process like the signal.
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

bool log_time_is_utc() { return use_utc(); }

std::string_view format_log_prefix(const LogTime& t, char (&buf)[40]) {
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  return {buf, static_cast<size_t>(n)};
}

void log_line(std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 24);
  std::lock_guard<std::mutex> lock(log_mutex);
  time_t now = std::time(nullptr);
  struct tm tm {};
  if (use_utc())
    gmtime_r(&now, &tm);
  else
    localtime_r(&now, &tm);
  char buf[40];
  line.append(format_log_prefix(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}, buf));
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  write_all_or_ignore(line.data(), line.size());
}

void fatal(std::string_view msg) {
  log_line(msg);
  ::_exit(1);
}

}  // namespace ug
