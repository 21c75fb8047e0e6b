#pragma once
// The well-known header names: their numbers, canonical forms and sets of
// them, and the canonical form of any header name.
//
// May touch: the standard library only. The perfect hash that recognises a
// well-known name, and the canonical pass, are inline in
// http/canonical_name.hpp for the header code of src/http. Used by the http
// module and, through http/header_map.hpp, by every module above it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ug::http {

// Canonical form of a header name; a name with a non-token byte comes back
// unchanged.
std::string canonical_key(std::string_view name);

// The well-known names, numbered in ascending byte order of their
// canonical forms (so comparing two numbers orders the names). A map gives
// every name it stores that is one of these its number when the name is
// added, so a lookup by number is a bit test and, for a present name, the
// load of where it stands.
enum class WellKnown : std::uint8_t {
    none,  // no well-known name
    accept, accept_charset, accept_encoding, accept_language, accept_ranges, access_control_allow_origin,
    age, allow, authorization, cache_control, connection, content_disposition, content_encoding,
    content_language, content_length, content_location, content_range, content_security_policy, content_type,
    cookie, date, dnt, etag, expect, expires, forwarded, from, host, if_match, if_modified_since,
    if_none_match, if_range, if_unmodified_since, keep_alive, last_modified, link, location, origin, pragma,
    proxy_authenticate, proxy_authorization, proxy_connection, range, referer, retry_after, sec_fetch_dest,
    sec_fetch_mode, sec_fetch_site, sec_fetch_user, server, set_cookie, strict_transport_security, te,
    trailer, transfer_encoding, upgrade, upgrade_insecure_requests, user_agent, vary, via, www_authenticate,
    x_content_type_options, x_forwarded_for, x_forwarded_host, x_forwarded_proto, x_frame_options, x_real_ip,
    x_requested_with,
};
inline constexpr std::size_t kWellKnownCount = 68;
// The canonical form of a well-known name ("" for none).
std::string_view well_known_name(WellKnown k);

// A set of well-known names, as a bitmap.
class WellKnownSet {
 public:
  constexpr WellKnownSet() = default;
  constexpr WellKnownSet(std::initializer_list<WellKnown> names) {
    for (WellKnown k : names) add(k);
  }
  constexpr void add(WellKnown k) {
    const auto i = static_cast<unsigned>(k);
    w_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  constexpr void remove(WellKnown k) {
    const auto i = static_cast<unsigned>(k);
    w_[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
  }
  constexpr bool has(WellKnown k) const {
    const auto i = static_cast<unsigned>(k);
    return ((w_[i >> 6] >> (i & 63)) & 1u) != 0;
  }
  constexpr bool empty() const { return (w_[0] | w_[1]) == 0; }
  // Bits 64 * i to 64 * i + 63 of the set (i < 2).
  constexpr std::uint64_t word(unsigned i) const { return w_[i]; }
  constexpr WellKnownSet operator&(const WellKnownSet& o) const { return WellKnownSet(w_[0] & o.w_[0], w_[1] & o.w_[1]); }
  constexpr void clear() { w_[0] = w_[1] = 0; }
  // The names of a that are not in b.
  static constexpr WellKnownSet difference(const WellKnownSet& a, const WellKnownSet& b) {
    return WellKnownSet(a.w_[0] & ~b.w_[0], a.w_[1] & ~b.w_[1]);
  }

 private:
  constexpr WellKnownSet(std::uint64_t a, std::uint64_t b) : w_{a, b} {}
  std::uint64_t w_[2] = {0, 0};
};

}  // namespace ug::http
