#pragma once
// The header and target rewrites of forwarding, as pure functions over a
// header map or a URL, so each rule can be checked on its own.
//
// May touch: nothing but the header maps, URLs and peer facts it is given
// (http/, front/peer). Used by the forwarder, the switch relay and their tests.
#include <array>
#include <string>
#include <string_view>

#include "front/peer.hpp"
#include "http/header_map.hpp"
#include "http/url.hpp"

namespace ug::forward {

// Headers that describe one hop, never the message: dropped in both
// directions, in this order.
inline constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};
// The same names by their numbers, and as a set.
inline constexpr std::array<http::WellKnown, 9> kHopByHopNames = {
    http::WellKnown::connection, http::WellKnown::proxy_connection,    http::WellKnown::keep_alive,
    http::WellKnown::proxy_authenticate, http::WellKnown::proxy_authorization, http::WellKnown::te,
    http::WellKnown::trailer,    http::WellKnown::transfer_encoding,   http::WellKnown::upgrade,
};
inline constexpr http::WellKnownSet kHopByHopSet = [] {
  http::WellKnownSet s;
  for (http::WellKnown k : kHopByHopNames) s.add(k);
  return s;
}();

// The protocol a message asks to switch to: the first Upgrade value in lower
// case when Connection carries the token "Upgrade", else empty.
std::string upgrade_type(const http::HeaderMap& h);

// Deletes every header that a Connection value names (comma-separated,
// trimmed of white space). The Connection entry itself stays.
void remove_connection_listed(http::HeaderMap& h);

// Request side: deletes the hop-by-hop headers, except a name whose first
// value is empty and a "Te" whose first value is exactly "trailers" (the
// client tells the upstream it accepts trailers, which concerns the whole
// road).
void remove_hop_by_hop_request(http::HeaderMap& h);

// Answer side: deletes all nine hop-by-hop names, whatever their values.
void remove_hop_by_hop_answer(http::HeaderMap& h);

// Adds the client's host to X-Forwarded-For when its address splits as
// host:port; earlier values are folded into the one line, before it.
void set_forwarded_for(http::HeaderMap& h, std::string_view client_addr);

// The header that tells the upstream who connected: `name` gets the single
// value "uid=U;gid=G;pid=P", replacing every value the client sent under
// that name in any letter case. Without known credentials the name is only
// removed, so a client's own value never passes.
void set_peer_header(http::HeaderMap& h, std::string_view name, const front::PeerCredentials& peer);

// Joins a base path and a request path with exactly one "/" between them.
std::string join_path(std::string_view base, std::string_view path);

// Joins a base query and a request query with "&" when both are present.
std::string join_query(std::string_view base, std::string_view query);

// Removes leading and trailing white space: ASCII blank, tab, LF, VT, FF and
// CR, and in a text with non-ASCII bytes the Unicode white-space characters.
std::string_view trim_white_space(std::string_view s);

// Lower case: ASCII letters directly, other characters by the Unicode
// lower-case mapping; bytes that are not valid UTF-8 stay as they are.
std::string to_lower(std::string_view s);

// Where requests go: taken once from the upstream address.
struct UpstreamBase {
  std::string scheme;
  std::string host;
  std::string path;      // decoded base path, empty for a bare host
  std::string raw_path;  // its escaped form when it differs from the canonical one
  std::string raw_query;

  explicit UpstreamBase(const http::Url& u);
  // Points a request target at the upstream: scheme and host replaced, base
  // path and base query joined in front of the request's own.
  void rewrite(http::Url& target) const;
};

}  // namespace ug::forward
