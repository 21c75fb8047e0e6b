/*
 * Turns the -url value into the address the upstream client connects to, in two steps. Parsing
 * checks the URL and fills host, port and url; resolving then reads out.host, so it must run
 * second, and adds a numeric dial_host. Both report failure by returning false with err set, and a
 * refused value leaves out untouched.
 */
#include "app/upstream_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "core/quote.hpp"

namespace ug::app {

bool parse_upstream_address(std::string_view value, UpstreamAddress& out, std::string& err) {
  std::string_view text = value.empty() ? kDefaultUpstream : value;
  auto refuse = [&] {
    err = "invalid -url ";
    append_quoted(err, value);
    err.append(": want http://host[:port][/path]");
    return false;
  };
  auto [u, perr] = http::parse_url(text);
  if (perr) return refuse();
  // Only what the forwarder can use: no user information (it would never be
  // sent), no fragment, no opaque form.
  if (u.scheme != "http" || u.host.empty() || !u.opaque.empty() || u.user ||
      !u.fragment.empty() || text.find('#') != std::string_view::npos)
    return refuse();
  std::string_view name = u.hostname();
  if (name.empty()) return refuse();
  uint32_t port = 80;
  // A colon inside brackets is part of an IPv6 address: "[::1]" ends in ']' and keeps port 80,
  // while "[::1]:8080" has a port.
  bool has_colon = u.host.back() != ']' && u.host.rfind(':') != std::string::npos;
  if (has_colon) {
    std::string_view digits = u.port();
    // Five digits at most keep the sum below within 99999, so it cannot wrap before the range
    // check.
    if (digits.empty() || digits.size() > 5) return refuse();
    port = 0;
    for (char c : digits) port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port == 0 || port > 65535) return refuse();
  }
  // name is only a view, so it is copied before u is moved from.
  out.host.assign(name);
  out.dial_host.clear();
  out.port = static_cast<uint16_t>(port);
  out.url = std::move(u);
  return true;
}

}  // namespace ug::app

namespace ug::app {

bool resolve_upstream_address(std::string_view value, UpstreamAddress& out, std::string& err) {
  // Large enough for either family; only whether the conversion succeeds matters.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, out.host.c_str(), buf) == 1 || inet_pton(AF_INET6, out.host.c_str(), buf) == 1) {
    out.dial_host = out.host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so an address is not listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(out.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    err = "invalid -url ";
    append_quoted(err, value);
    err.append(": lookup ").append(out.host).append(": ").append(rc != 0 ? gai_strerror(rc) : "no address");
    return false;
  }
  // Prefer IPv4, as the default upstream is.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = pick->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  // addr points into the list, so the text is made before the list is freed.
  inet_ntop(pick->ai_family, addr, text, sizeof text);
  freeaddrinfo(res);
  out.dial_host = text;
  return true;
}

}  // namespace ug::app
