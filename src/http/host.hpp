#pragma once
// Host characters and "host:port" splitting, as the request targets, the
// Host header and the upstream address use them.
//
// May touch: http/tokens.hpp (the character tables) and the standard
// library; pure functions over bytes. Used by the http module and, through
// http/header_map.hpp, by the modules above it.
#include <optional>
#include <string_view>

#include "http/tokens.hpp"

namespace ug::http {

namespace detail {
extern const bool kHostChars[256];
}
// The 81 host characters: letters, digits and !$%&'()*+,-.:;=[]_~
inline bool is_host_char(unsigned char c) { return detail::kHostChars[c]; }

// Host and port parts of "host:port" / "[v6]:port"; views into the input.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
// nullopt when the text is no host:port (no colon, stray brackets, an
// unbracketed host with colons).
std::optional<HostPort> split_host_port(std::string_view hostport);

}  // namespace ug::http
