/*
 * Picks a media type by comparing the start of a body with an ordered list of signatures, where
 * the first match wins. HTML and XML are looked for after leading blanks, while the other
 * signatures count from byte zero. Small helpers do the comparing and the tables supply the
 * patterns. A body that matches nothing is split into text or binary by its control bytes.
 */
#include "front/sniff.hpp"

#include <array>
#include <cstdint>

namespace ug::front {
namespace {

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view skip_ws(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && is_ws(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// An HTML tag after leading white space, compared ignoring case, followed by
// a blank or ">" (so "<BR" does not claim "<BRAND").
bool html_tag(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Only upper-case letters in the tag fold case, so the table must be written in upper case: a
    // lower-case letter there would match only itself.
    if (t >= 'A' && t <= 'Z') b = upper(b);
    if (b != t) return false;
  }
  char next = d[tag.size()];
  return next == ' ' || next == '>';
}

// substr clamps to the data, so a body shorter than the signature compares unequal without a
// length check.
bool exact(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// mask must be at least as long as pat, whose length drives the loop. A zero mask byte ignores
// that position, but pat must hold zero there or nothing matches.
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
  // Big-endian box length: 00 00 00 18 gives 24, so brands are compared at offsets 8, 16 and 20. A
  // box longer than the examined bytes is rejected below.
  std::uint32_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (box % 4 != 0 || box > d.size()) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (st + 3 > d.size()) break;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Escape (0x1b) and bytes from 0x80 up pass. The unsigned loop variable matters where char is
// signed: high bytes would turn negative and fail the first test. Empty or all-blank input counts
// as text.
bool text(std::string_view d) {
  for (unsigned char c : skip_ws(d))
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) return false;
  return true;
}

using namespace std::string_view_literals;

// The count must equal the number of entries: a spare slot would be an empty tag, which matches a
// body starting with ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR", "<P",  "<!--"};

struct Exact {
  std::string_view sig;
  std::string_view type;
};
struct Masked {
  std::string_view mask, pat, type;
};

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  std::string_view ws = skip_ws(d);
  for (auto tag : kHtmlTags)
    if (html_tag(ws, tag)) return "text/html; charset=utf-8";
  if (exact(ws, "<?xml")) return "text/xml; charset=utf-8";

  if (exact(d, "%PDF-")) return "application/pdf";
  if (exact(d, "%!PS-Adobe-")) return "application/postscript";
  if (masked(d, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (masked(d, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (masked(d, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

  // The sv suffix keeps zero bytes. A plain literal would be cut at its first zero, leaving here
  // an empty signature that matches every body.
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kImages)
    if (exact(d, e.sig)) return e.type;
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (exact(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (exact(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // The literal is split before AIFF because the hex escape would otherwise take the A as one more
  // digit.
  static constexpr Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv, "audio/wave"},
  };
  for (const auto& m : kMedia)
    if (masked(d, m.mask, m.pat)) return m.type;
  if (mp4(d)) return "video/mp4";
  if (exact(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  static constexpr Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00" "asm"sv, "application/wasm"},
  };
  for (const auto& e : kRest)
    if (exact(d, e.sig)) return e.type;

  // Has to come after the signatures: a body such as "GIF89a" would pass as text too.
  if (text(d)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ug::front
