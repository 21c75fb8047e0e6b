#include "app/upstream_address.hpp"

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
  bool has_colon = u.host.back() != ']' && u.host.rfind(':') != std::string::npos;
  if (has_colon) {
    std::string_view digits = u.port();
    if (digits.empty() || digits.size() > 5) return refuse();
    port = 0;
    for (char c : digits) port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port == 0 || port > 65535) return refuse();
  }
  out.host.assign(name);
  out.port = static_cast<uint16_t>(port);
  out.url = std::move(u);
  return true;
}

}  // namespace ug::app
