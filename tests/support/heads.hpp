#pragma once
// Raw HTTP text helpers for the C++ tests that compare bytes on the wire: a
// header's value in a raw head, Date lines masked or dropped, a chunked body
// decoded. Pure string work (no udsgate code); used by the front and forward
// tests.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testsupport {

inline bool equal_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The value of a header line in a raw head ("" when absent); names compared
// ignoring ASCII case.
inline std::string head_value(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line(head.data() + start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && equal_ascii_fold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

// The data of a raw chunked body (trailer section dropped).
inline std::string dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return out;
    std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0 || raw.size() < size) return out;
    out.append(raw.substr(0, size));
    raw.remove_prefix(std::min(raw.size(), size + 2));
  }
}

// A head without its Date line, which changes every second.
inline std::string without_date(std::string head) {
  auto i = head.find("\r\nDate: ");
  if (i != std::string::npos) head.erase(i, head.find("\r\n", i + 2) - i);
  return head;
}

// Replaces the value of every Date line in the HTTP date form (29 bytes) by
// "D", so answers compare byte for byte.
inline std::string mask_date(std::string s) {
  const std::string key = "\r\nDate: ";
  std::size_t at = 0;
  while ((at = s.find(key, at)) != std::string::npos) {
    std::size_t v = at + key.size();
    if (v + 31 <= s.size() && s.compare(v + 25, 6, " GMT\r\n") == 0 && s[v + 3] == ',')
      s.replace(v, 29, "D");
    at = v;
  }
  return s;
}

}  // namespace testsupport
