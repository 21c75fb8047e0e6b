// Content sniffing: first bytes of a body and the type they give.
#include <gtest/gtest.h>

#include <string>

#include "front/sniff.hpp"

namespace {

using namespace std::string_literals;

// The data is a std::string, not a char pointer, because many rows hold zero bytes. Rows with the
// s suffix keep their full length: "\xFE\xFF\x00\x41"s is four bytes, while the same literal
// without s would stop at the zero after two.
struct Case {
  std::string data;
  // The full expected value, charset parameter included where there is one.
  const char* type;
};

// Rows with a near miss matter as much as the hits: "<b>" is HTML but "<brand>" is plain text, and
// blanks may precede "<!DOCTYPE html>" but not "%PDF-1.4".
TEST(FrontSniff, Table) {
  // Some literals are split in two, as in "\x00" "asm", because a hex escape takes in every hex
  // digit that follows and would swallow the "a". The length bytes in the mp4 rows match their
  // data: 0x18 is 24, made of 4 length bytes, 8 for "ftypmp42", 4 zeros and 8 for "mp41isom".
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"\x01\x02binary"s, "application/octet-stream"},
      {"  \t\r\n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<head ", "text/html; charset=utf-8"},
      {"<script>", "text/html; charset=utf-8"},
      {"<iframe>", "text/html; charset=utf-8"},
      {"<h1>x", "text/html; charset=utf-8"},
      {"<div>", "text/html; charset=utf-8"},
      {"<font>", "text/html; charset=utf-8"},
      {"<table>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<style>", "text/html; charset=utf-8"},
      {"<title>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<body>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<brand>", "text/plain; charset=utf-8"},  // a tag must end with a blank or ">"
      {"<html", "text/plain; charset=utf-8"},    // nothing after the tag yet
      {" <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},  // binary rules look from the first byte
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"BM\x01\x02"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {".snd\x00\x00"s, "audio/basic"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypisom\x00\x00\x00\x00"s, "application/octet-stream"},  // no mp4 brand
      {"\x00\x00\x00\x10" "ftypmp4X\x00\x00\x00\x00"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"ttcf\x00"s, "font/collection"},
      {"wOFF\x00"s, "font/woff"},
      {"wOF2\x00"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00"s, "application/wasm"},
      {"text then \x1B escape"s, "text/plain; charset=utf-8"},  // 0x1B is allowed
      {"text then \x0C form feed"s, "text/plain; charset=utf-8"},
      {"text then \x0E"s, "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the 512 bytes examined
  };
  for (const auto& c : cases) {
    // Prints the bytes of the row in readable form with any failure, since rows have no names. The
    // trace ends with each pass of the loop.
    SCOPED_TRACE(testing::PrintToString(c.data));
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(ug::front::sniff_content_type(c.data), c.type);
  }
}

}  // namespace
