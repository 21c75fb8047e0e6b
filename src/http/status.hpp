#pragma once
// Status codes: reason phrases for status lines and which statuses carry a body.
//
// May touch: the standard library only; pure functions. Used by front (the
// answer's status line and framing).
#include <string>
#include <string_view>

namespace ug::http {

// The reason phrase of a code ("OK" for 200), "" for a code without one.
std::string_view status_text(int code);

// Appends what follows "HTTP/1.x " in a status line: "200 OK\r\n", or for a
// code without a reason phrase "299 status code 299\r\n" (the code with at
// least three digits).
void append_status_code_and_text(std::string& out, int code);

// False for 100 to 199, 204 and 304: no body byte, length or coding.
inline bool status_allows_body(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

}  // namespace ug::http
