#include "upstream/proxy.hpp"

#include <cstdlib>
#include <string>

#include "http/url.hpp"

namespace ug::upstream {

bool proxy_refused(const char* http_proxy, const char* http_proxy_lower, const char* request_method) {
  const char* v = (http_proxy && *http_proxy) ? http_proxy : http_proxy_lower;
  if (!v || !*v) return false;
  if (!request_method || !*request_method) return false;
  // A proxy setting is a well-formed URL, as given or with "http://" in front.
  if (!http::parse_url(v).err) return true;
  return !http::parse_url(std::string("http://") + v).err;
}

std::optional<Error> proxy_refusal() {
  static const bool refused =
      proxy_refused(std::getenv("HTTP_PROXY"), std::getenv("http_proxy"), std::getenv("REQUEST_METHOD"));
  if (!refused) return std::nullopt;
  return Error::other(std::string(kProxyRefusal));
}

}  // namespace ug::upstream
