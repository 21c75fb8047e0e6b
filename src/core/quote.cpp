#include "core/quote.hpp"

#include <algorithm>
#include <iterator>

namespace ug {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points that are not shown as they are, sorted. Besides controls and
// private use this covers the spaces other than U+0020, the invisible format
// characters, noncharacters, and planes with nothing assigned; gaps inside
// otherwise assigned blocks are treated as printable.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0378, 0x0379},
    {0x0380, 0x0383},   {0x038B, 0x038B},   {0x038D, 0x038D},   {0x03A2, 0x03A2},
    {0x0530, 0x0530},   {0x0557, 0x0558},   {0x058B, 0x058C},   {0x0590, 0x0590},
    {0x05C8, 0x05CF},   {0x05EB, 0x05EE},   {0x05F5, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070E, 0x070F},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x1680, 0x1680},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x2072, 0x2073},   {0x208F, 0x208F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest encoding of a scalar value.
size_t decode_rune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    r = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_printable_rune(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  if (r > 0x10FFFF) return false;
  // A plane's last two code points are noncharacters in every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = decode_rune(s, i, r);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_printable_rune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x").push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out.append(r < 0x10000 ? "\\u" : "\\U");
            for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(r >> (4 * k)) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace ug
