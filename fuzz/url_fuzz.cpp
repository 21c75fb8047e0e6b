// Fuzz target: the URL parser and the path escaper. Any text parses or is
// refused (as a request target, a CONNECT authority and a full URL); a
// path escapes to a valid encoding that decodes back to it; a parsed
// target's request-line form parses back into the same path and query.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/header_map.hpp"
#include "http/url.hpp"

namespace {

using ug::http::Url;

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void touch(const Url& u) {
  std::string uri = u.request_uri();
  UGFUZZ_CHECK(!uri.empty(), "an empty request-line target");
  std::string_view host = u.hostname(), port = u.port();
  UGFUZZ_CHECK(host.size() + port.size() <= u.host.size());
  for (char c : port) UGFUZZ_CHECK(c >= '0' && c <= '9', u.host);
  (void)u.escaped_path();
}

void check_escaping(std::string_view path) {
  std::string esc = ug::http::escape_path(path);
  UGFUZZ_CHECK(ug::http::valid_encoded_path(esc), esc);
  for (unsigned char c : esc) UGFUZZ_CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#', esc);
  auto back = ug::http::unescape_path(esc);
  UGFUZZ_CHECK(back && *back == path, esc);
  std::string appended = "x";
  ug::http::append_escaped_path(appended, path);
  UGFUZZ_CHECK(appended == "x" + esc);
}

void check_target(std::string_view target) {
  auto p = ug::http::parse_request_target(target, false);
  if (p.err) {
    UGFUZZ_CHECK(p.err.text.substr(0, 7) == "parse \"", p.err.text);
    return;
  }
  const Url& u = p.url;
  touch(u);
  if (!u.opaque.empty() || u.path.empty() || u.path[0] != '/') return;
  // The form the upstream request line carries reads back the same.
  std::string uri = u.request_uri();
  auto again = ug::http::parse_request_target(uri, false);
  if (again.err) ugfuzz::fail("a request-line target does not parse again", uri);
  const Url& v = again.url;
  UGFUZZ_CHECK(v.path == u.path, uri);
  UGFUZZ_CHECK(v.raw_query == u.raw_query && v.force_query == u.force_query, uri);
  UGFUZZ_CHECK(v.request_uri() == uri, uri);
  UGFUZZ_CHECK(v.scheme.empty() && v.host.empty(), uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  check_escaping(in);
  if (auto un = ug::http::unescape_path(in)) {
    // A decodable text re-escapes to something that decodes the same.
    check_escaping(*un);
    UGFUZZ_CHECK(un->size() <= in.size());
  }
  check_target(in);

  auto c = ug::http::parse_request_target(in, true);
  if (!c.err) {
    touch(c.url);
    if (in.empty() || in[0] != '/') UGFUZZ_CHECK(c.url.scheme.empty(), std::string(in));
  }

  auto full = ug::http::parse_url(in);
  if (!full.err) touch(full.url);

  if (auto hp = ug::http::split_host_port(in)) {
    UGFUZZ_CHECK(within(hp->host, in) && within(hp->port, in));
  }
  return 0;
}
