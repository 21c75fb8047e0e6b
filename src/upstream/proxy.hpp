#pragma once
// The proxy check: connections to the upstream are always direct, except
// that a process running as a CGI program (REQUEST_METHOD set) with a proxy
// variable set refuses every exchange: in a CGI environment HTTP_PROXY may
// come from a request's "Proxy:" header, and obeying it would let any client
// redirect our upstream traffic.
//
// May use: core (errors) and the process environment. Used by the client.
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace ug::upstream {

inline constexpr std::string_view kProxyRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see udsgate docs, \"CGI and proxies\"";

// The decision from the variables' values (null: unset).
bool proxy_refused(const char* http_proxy, const char* http_proxy_lower, const char* request_method);

// Decided once per process, from the environment at the first call.
std::optional<Error> proxy_refusal();

}  // namespace ug::upstream
