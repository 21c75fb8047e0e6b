#include "http/status_line.hpp"

#include <cstdio>

#include "http/status.hpp"

namespace ug::http {
namespace {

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
