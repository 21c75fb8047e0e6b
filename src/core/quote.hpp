#pragma once
// Double-quoted, escaped rendering of arbitrary bytes for error texts and log
// lines that name an offending text: "malformed HTTP response \"HTP/1.1\"".
//
// May touch: only the bytes and the string it is given; used for error texts
// and log lines.
#include <string>
#include <string_view>

namespace ug {

// Wraps s in double quotes. Printable UTF-8 characters are kept; \a \b \f \n
// \r \t \v \\ and \" are written as such; other bytes below 0x20 and 0x7f as
// \xNN; bytes that are not valid UTF-8 as \xNN each; other non-printable
// characters as \uNNNN or \UNNNNNNNN (lower-case hex).
std::string quote(std::string_view s);

// Appends the quoted form of s to out (no allocation beyond out's growth).
void append_quoted(std::string& out, std::string_view s);

// Whether a Unicode scalar value counts as printable: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. Other spaces, controls, format
// characters, surrogates, private use, noncharacters and unassigned planes are
// not.
bool is_printable_rune(char32_t r);

}  // namespace ug
