#pragma once
// Token characters and the byte-level text helpers of header names and
// values: token checks, ASCII case folding, trimming of blanks.
//
// May touch: nothing but the standard library (pure functions over bytes).
// Used by the whole http module and, through http/header_map.hpp, by every
// module above it. The tables in `detail` are for the header code in src/http.
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ug::http {

namespace detail {
// A table of the letters, digits and the given other bytes.
constexpr std::array<bool, 256> make_char_table(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// 1 for a token character, as bytes, so the token check can be a
// branch-free AND over a name. The constant form is for tables built from
// it; the checks read the array defined in tokens.cpp, which keeps the code
// of every caller of is_token() as small as a plain table look.
inline constexpr std::array<unsigned char, 256> kTokenTable = [] {
  const std::array<bool, 256> b = make_char_table("!#$%&'*+-.^_`|~");
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = b[c];
  return t;
}();
extern const unsigned char kTokenChars[256];
// A byte in lower case at [c], in upper case at [256 + c] (ASCII letters
// only; every other byte maps to itself).
inline constexpr std::array<unsigned char, 512> kCaseTable = [] {
  std::array<unsigned char, 512> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t[256 + c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}();
// Blank, tab, CR and LF.
inline constexpr std::array<bool, 256> kSpaceByte = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\r'] = t['\n'] = true;
  return t;
}();
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// equal_fold(), for the header code that wants it inline.
inline bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace detail

// The 77 token characters: letters, digits and !#$%&'*+-.^_`|~
bool is_token_char(unsigned char c);
// True for a non-empty name made of token characters only.
inline bool is_token(std::string_view s) {
  unsigned ok = !s.empty();
  for (char c : s) ok &= detail::kTokenChars[static_cast<unsigned char>(c)];
  return ok != 0;
}

// Exact equality with a literal ("HTTP/1.1", "HEAD"): with the length
// known where it is written, the compare is a word or two, not a call.
template <std::size_t N>
inline bool is_text(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// ASCII case-insensitive equality (bytes >= 128 compare exactly).
bool equal_fold(std::string_view a, std::string_view b);
// The text with ASCII letters in lower case.
std::string ascii_lower(std::string_view s);
// Removes blanks and tabs from both ends.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Removes blanks, tabs, CR and LF from both ends.
inline std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace ug::http
