#pragma once
// Content sniffing for answers that come without a Content-Type: the MIME
// sniffing rules over at most the first 512 bytes of the body.
//
// May touch: only the bytes it is given; used by the response writer.
#include <span>
#include <string_view>

namespace ug::front {

// Bytes of the body examined at most.
inline constexpr std::size_t kSniffLen = 512;

// The Content-Type for a body that begins with `data`; "application/octet-stream"
// when no rule matches. Returns a static string.
std::string_view sniff_content_type(std::string_view data);

}  // namespace ug::front
