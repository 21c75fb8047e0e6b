#pragma once
// The one writer of status lines, for every answer head the system writes:
// the response writer's, the fixed answers to refused heads, and the head
// of a protocol switch.
//
// May touch: only the string it appends to; uses the reason phrases of
// status.hpp. Used by front/ and forward/.
#include <string>
#include <string_view>

namespace ug::http {

// Appends "HTTP/<major>.<minor> <code> <phrase>\r\n": the code with at least
// three digits, the code's reason phrase, or "status code <code>" for a code
// without one ("HTTP/1.1 299 status code 299\r\n").
void append_status_line(std::string& out, int major, int minor, int code);

// The same with a reason of the caller's, kept as it is, an empty one too
// ("HTTP/1.1 101 \r\n").
void append_status_line(std::string& out, int major, int minor, int code, std::string_view reason);

}  // namespace ug::http
