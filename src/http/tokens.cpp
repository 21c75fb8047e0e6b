/*
 * Holds the out-of-line side of the token helpers: the table is_token() reads, and small functions
 * over the inline forms in detail.
 */
#include "http/tokens.hpp"

namespace ug::http {

using detail::lower;

namespace detail {
const unsigned char kTokenChars[256] = {
#define UG_T(c) kTokenTable[c]
#define UG_T8(c) UG_T(c), UG_T(c + 1), UG_T(c + 2), UG_T(c + 3), UG_T(c + 4), UG_T(c + 5), UG_T(c + 6), UG_T(c + 7)
#define UG_T64(c) UG_T8(c), UG_T8(c + 8), UG_T8(c + 16), UG_T8(c + 24), UG_T8(c + 32), UG_T8(c + 40), UG_T8(c + 48), UG_T8(c + 56)
    UG_T64(0), UG_T64(64), UG_T64(128), UG_T64(192)
#undef UG_T64
#undef UG_T8
#undef UG_T
};
}  // namespace detail

bool is_token_char(unsigned char c) { return detail::kTokenTable[c]; }

bool equal_fold(std::string_view a, std::string_view b) { return detail::equal_fold(a, b); }

// Only A to Z change, byte for byte, so the length stays the same and UTF-8 text is kept.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace ug::http
