#pragma once
// The upstream address: http://127.0.0.1:8080 unless -url names another
// plain-http server.
//
// May touch: only the URL it parses (http/url); used by start-up and the
// service.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace ug::app {

inline constexpr std::string_view kDefaultUpstream = "http://127.0.0.1:8080";

struct UpstreamAddress {
  http::Url url;      // scheme "http", host with port, optional base path and query
  std::string host;   // host name or address as given, without brackets
  uint16_t port = 80;
  std::string dial_host;  // the IP address connections go to
};

// Parses the -url value once. An empty value selects the default upstream.
// On a value that is not http://host[:port][/path][?query], returns false
// and sets err to the fatal line's text.
bool parse_upstream_address(std::string_view value, UpstreamAddress& out, std::string& err);

// Fills out.dial_host: the host itself when it is an IP address, else its
// first address from the system resolver, looked up once at start-up so no
// request ever waits for a name lookup. Returns false with err set when the
// name cannot be resolved.
bool resolve_upstream_address(std::string_view value, UpstreamAddress& out, std::string& err);

}  // namespace ug::app
