#include "http/status_line.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "http/status.hpp"

namespace ug::http {
namespace {

// The whole line "HTTP/1.1 DDD Reason\r\n" of every code with a reason
// phrase, made once at start-up: the usual status line is one append, and
// an HTTP/1.0 one the same with its minor digit changed.
struct LineTable {
  static constexpr int kFirst = 100, kLast = 599;
  static constexpr std::size_t kMax = 56;
  struct Line {
    std::uint8_t len = 0;  // 0: the code has no phrase
    char text[kMax];
  };
  std::array<Line, kLast - kFirst + 1> lines{};

  LineTable() {
    for (int code = kFirst; code <= kLast; ++code) {
      const std::string_view reason = status_text(code);
      if (reason.empty() || reason.size() + 15 > kMax) continue;
      Line& l = lines[static_cast<std::size_t>(code - kFirst)];
      const char head[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + code / 100),
                             static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
      std::memcpy(l.text, head, sizeof head);
      reason.copy(l.text + sizeof head, reason.size());
      std::memcpy(l.text + sizeof head + reason.size(), "\r\n", 2);
      l.len = static_cast<std::uint8_t>(sizeof head + reason.size() + 2);
    }
  }
  // The HTTP/1.1 line of the code, empty when it has none here.
  std::string_view line(int code) const {
    if (code < kFirst || code > kLast) return {};
    const Line& l = lines[static_cast<std::size_t>(code - kFirst)];
    return {l.text, l.len};
  }
};

const LineTable kLines;

// "HTTP/<major>.<minor> ": one append for the versions that are one digit each.
void append_version(std::string& out, int major, int minor) {
  if (major >= 0 && major <= 9 && minor >= 0 && minor <= 9) {
    const char v[9] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + major), '.',
                       static_cast<char>('0' + minor), ' '};
    out.append(v, sizeof v);
    return;
  }
  out.append("HTTP/").append(std::to_string(major)).append(".").append(std::to_string(minor)).append(" ");
}

}  // namespace

void append_status_line(std::string& out, int major, int minor, int code) {
  if (major == 1 && (minor == 1 || minor == 0)) {
    if (const std::string_view l = kLines.line(code); !l.empty()) {
      out.append(l);
      if (minor == 0) out[out.size() - l.size() + 7] = '0';
      return;
    }
  }
  append_version(out, major, minor);
  append_status_code_and_text(out, code);
}

void append_status_line(std::string& out, int major, int minor, int code, std::string_view reason) {
  append_version(out, major, minor);
  char num[16];
  const int n = std::snprintf(num, sizeof num, "%03d ", code);
  out.append(num, static_cast<std::size_t>(n)).append(reason).append("\r\n");
}

}  // namespace ug::http
