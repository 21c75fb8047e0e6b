#pragma once
// URLs as the proxy meets them: request targets read from clients (origin
// form, absolute form, authority form for CONNECT, "*"), the upstream address
// given at start-up, and the target written on the upstream request line.
//
// May touch: core/error.hpp and the standard library; pure functions over
// strings. Used by front (request targets), upstream, forward and app (the
// upstream address).
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ug::http {

struct UserInfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

struct Url {
  std::string scheme;    // lower case; empty for origin form and CONNECT authorities
  std::string opaque;    // "scheme:opaque" targets without a "/" after the colon
  std::optional<UserInfo> user;
  std::string host;      // host with optional ":port", brackets kept for IPv6
  std::string path;      // decoded
  std::string raw_path;  // the client's escaping, kept only when it differs from escape_path(path)
  bool omit_host = false;    // "scheme:/path" had no "//authority"
  bool force_query = false;  // target ended in "?" with nothing after it
  std::string raw_query;     // as sent, without the "?"
  std::string fragment;      // decoded; only absolute parsing splits at "#"

  // The escaped path for the wire: raw_path while it is still a valid
  // encoding of path, "*" for the asterisk form, else escape_path(path).
  std::string escaped_path() const;
  // The request-line target: the opaque part (with "scheme:" when it begins
  // with "//"), or the escaped path ("/" when empty), then "?" and the raw
  // query when there is one or force_query is set.
  std::string request_uri() const;
  // host without its ":port" and without IPv6 brackets.
  std::string_view hostname() const;
  // The digits after the host's last colon; empty when there is no port.
  std::string_view port() const;
};

struct ParsedUrl {
  Url url;
  Error err;  // "parse \"<target>\": <reason>" on failure
};

// Parses a request target. With connect set, a target that does not begin
// with "/" is an authority (host:port) and yields a Url with only host set.
// Otherwise the target must be "*", a path beginning with "/", or an absolute
// URL; control bytes (below 0x20, 0x7f) and empty targets are refused.
ParsedUrl parse_request_target(std::string_view target, bool connect);
// The same into a Url kept from an earlier target (its storage reused):
// every field is set as a fresh parse sets it. On failure `out` holds
// whatever the parse reached.
Error parse_request_target(std::string_view target, bool connect, Url& out);

// Parses a full URL reference, fragment included (used for the upstream
// address given on the command line).
ParsedUrl parse_url(std::string_view raw);

// Escapes a decoded path byte by byte: letters, digits and - _ . ~ $ & + , /
// : ; = @ stay, everything else becomes %XX with upper-case hex.
std::string escape_path(std::string_view path);
void append_escaped_path(std::string& out, std::string_view path);

// Whether raw only uses characters allowed unescaped in a path or "%".
bool valid_encoded_path(std::string_view raw);

// Decodes %XX escapes of a path; nullopt when a "%" is not followed by two
// hex digits.
std::optional<std::string> unescape_path(std::string_view raw);

}  // namespace ug::http
