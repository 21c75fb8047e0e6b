/*
 * Splits "host:port" text at its last colon and fills the lookup table behind is_host_char(). Both
 * parts of a split are views into the caller's text, so they are valid only as long as it is.
 */
#include "http/host.hpp"

namespace ug::http {

namespace detail {
namespace {
constexpr auto kHostTable = make_char_table("!$%&'()*+,-.:;=[]_~");
}  // namespace
const bool kHostChars[256] = {
#define UG_H(c) kHostTable[c]
#define UG_H8(c) UG_H(c), UG_H(c + 1), UG_H(c + 2), UG_H(c + 3), UG_H(c + 4), UG_H(c + 5), UG_H(c + 6), UG_H(c + 7)
#define UG_H64(c) UG_H8(c), UG_H8(c + 8), UG_H8(c + 16), UG_H8(c + 24), UG_H8(c + 32), UG_H8(c + 40), UG_H8(c + 48), UG_H8(c + 56)
    UG_H64(0), UG_H64(64), UG_H64(128), UG_H64(192)
#undef UG_H64
#undef UG_H8
#undef UG_H
};
}  // namespace detail

std::optional<HostPort> split_host_port(std::string_view s) {
  auto last = s.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // The closing bracket must stand right before the last colon: "[::1]:80" has them at 4 and 5,
    // while "[::1]" has its last colon inside the brackets and is refused.
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    if (s.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (s.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (s.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  return HostPort{host, s.substr(last + 1)};
}

}  // namespace ug::http
