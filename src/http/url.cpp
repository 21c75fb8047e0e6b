/*
 * Parses URLs and request targets into a Url and writes their escaped text again. The public
 * parsers lead into parse(), which takes off the scheme, then the query, then the authority, and
 * leaves the path, each step working on what the one before left over. should_escape() is the
 * common rule for which bytes may stand as they are, used in decoding, checking and writing. A
 * failing step returns false with its reason in err, which failed() turns into an Error. The path
 * is kept decoded, with its raw form beside it only when escaping would not restore that form.
 */
#include "http/url.hpp"

#include <array>

#include "core/quote.hpp"

namespace ug::http {
namespace {

enum class Mode { path, host, zone, user_password, fragment };

constexpr bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a byte that is_hex() accepts; any other gives a meaningless number.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte that neither switch settles is escaped, so blanks, "%", control bytes and bytes from 0x80
// up count as needing an escape in every mode.
constexpr bool should_escape(unsigned char c, Mode mode) {
  if (is_alnum(c)) return false;
  if (mode == Mode::host || mode == Mode::zone) {
    // These have to pass in a host as they are: unescape() refuses escapes of ASCII bytes there,
    // so they would have no other spelling.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::user_password: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::path: return c == '?';
        case Mode::fragment: return false;
        default: return true;
      }
  }
  if (mode == Mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

// Bytes a path may hold as they are, with nothing to decode: those it
// needs no escape for, but "%" (and "?", which is always escaped in a path).
constexpr auto kPlainPathByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c != '%' && !should_escape(static_cast<unsigned char>(c), Mode::path);
  return t;
}();

// A target that is a path of such bytes only, the commonest by far: parsed,
// it is that path and nothing else (no query, no escaped form kept).
bool plain_path(std::string_view t) {
  // "//a/b" passes and is a path, just as parse() treats it for a request without a scheme. "*"
  // fails for want of the slash and is left to parse().
  if (t.empty() || t[0] != '/') return false;
  for (unsigned char c : t)
    if (!kPlainPathByte[c]) return false;
  return true;
}

// Decodes escapes; on failure sets err to the reason ("invalid URL escape
// \"%zz\"", "invalid character \" \" in host name").
bool unescape(std::string_view s, Mode mode, std::string& out, std::string& err) {
  // Most paths carry no escapes and need no per-byte checks.
  if ((mode == Mode::path || mode == Mode::fragment) && s.find('%') == std::string_view::npos) {
    // Hosts must not take this short way, since their literal bytes are checked as well.
    out.assign(s);
    return true;
  }
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two more bytes: for "%4" at the end, i + 2 equals the size and it is
      // refused. The error then quotes just the bytes there are.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        err = "invalid URL escape " + quote(s.substr(i, 3));
        return false;
      }
      std::string_view esc = s.substr(i, 3);
      // The shift binds tighter than the "|": "%2F" gives 2 * 16 + 15 = 47, the slash.
      int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // Escapes in a host may only stand for bytes that could not appear
      // there literally; "%25" introduces an IPv6 zone.
      if (mode == Mode::host && unhex(s[i + 1]) < 8 && esc != "%25") {
        err = "invalid URL escape " + quote(esc);
        return false;
      }
      // Apart from "%25" and a blank, a zone's escape must stand for a byte a host may hold
      // literally: "%41" passes, "%2F" does not.
      if (mode == Mode::zone && esc != "%25" && v != ' ' &&
          should_escape(static_cast<unsigned char>(v), Mode::host)) {
        err = "invalid URL escape " + quote(esc);
        return false;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass as they are, which lets UTF-8 names through; blanks, "/" and other
    // ASCII bytes with no place in a host stop here.
    if ((mode == Mode::host || mode == Mode::zone) && c < 0x80 && should_escape(c, mode)) {
      err = "invalid character " + quote(s.substr(i, 1)) + " in host name";
      return false;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return true;
}

// Looks at single bytes only: a "%" passes without a check of its digits, which escaped_path()
// leaves to decodes_to().
bool valid_encoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (should_escape(c, mode)) return false;
    }
  }
  return true;
}

// "" or ":" followed by digits.
bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The result keeps brackets and port; hostname() and port() take them apart later.
bool parse_host(std::string_view host, std::string& out, std::string& err) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      err = "missing ']' in host";
      return false;
    }
    std::string_view colon_port = host.substr(i + 1);
    if (!valid_optional_port(colon_port)) {
      err = "invalid port " + quote(colon_port) + " after host";
      return false;
    }
    // Cut in three because each piece has its own escape rules: "[fe80::1%25en0]:80" becomes
    // "[fe80::1", "%25en0" and "]:80", and is joined again as "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string a, b, c;
      if (!unescape(host.substr(0, zone), Mode::host, a, err) ||
          !unescape(host.substr(zone, i - zone), Mode::zone, b, err) ||
          !unescape(host.substr(i), Mode::host, c, err))
        return false;
      out = a + b + c;
      return true;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!valid_optional_port(colon_port)) {
      err = "invalid port " + quote(colon_port) + " after host";
      return false;
    }
  }
  return unescape(host, Mode::host, out, err);
}

// Checks the text before decoding. "@" is allowed because parse_authority() cuts at the last one,
// so an earlier one belongs to the user part.
bool valid_userinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (is_alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool parse_authority(std::string_view authority, Url& u, std::string& err) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parse_host(host, u.host, err)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view info = authority.substr(0, at);
  if (!valid_userinfo(info)) {
    err = "net/url: invalid userinfo";
    return false;
  }
  UserInfo ui;
  // The first colon splits name and password, so "u:p:q" has the password "p:q". password_set
  // tells "u:", an empty password, from "u", which has none.
  size_t colon = info.find(':');
  if (!unescape(info.substr(0, colon), Mode::user_password, ui.username, err)) return false;
  if (colon != std::string_view::npos) {
    if (!unescape(info.substr(colon + 1), Mode::user_password, ui.password, err)) return false;
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return true;
}

// Whether escaping path gives exactly raw, without building the escaped text.
bool escapes_to(std::string_view path, std::string_view raw) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  size_t j = 0;
  for (unsigned char c : path) {
    // The digits must be upper case, as append_escaped_path() writes them: a raw "%c3" does not
    // match the byte 0xC3.
    if (should_escape(c, Mode::path)) {
      if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != kUpperHex[c >> 4] ||
          raw[j + 2] != kUpperHex[c & 15])
        return false;
      j += 3;
    } else {
      if (j >= raw.size() || raw[j] != static_cast<char>(c)) return false;
      ++j;
    }
  }
  return j == raw.size();
}

bool set_path(std::string_view raw, Url& u, std::string& err) {
  if (!unescape(raw, Mode::path, u.path, err)) return false;
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" again, so the raw form is kept or the
  // difference would be lost. "/a%20b" comes back unchanged and needs no copy.
  if (!escapes_to(u.path, raw)) u.raw_path = raw;
  return true;
}

// Splits off a leading scheme ("http:"); a string whose first
// non-scheme character is not ":" has no scheme.
bool get_scheme(std::string_view raw, std::string_view& scheme, std::string_view& rest,
                std::string& err) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        err = "missing protocol scheme";
        return false;
      }
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  // Reached for "/a:b", "1a:b" and "abc" alike: the whole text is the rest, and having no scheme
  // is no error.
  scheme = {};
  rest = raw;
  return true;
}

bool has_ctl_byte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Some fields are set only when their part is present, so u must come in empty; after a failure it
// may be partly filled. With via_request set, empty text and relative paths are refused. A "#" has
// no special meaning here, as parse_url() cuts the fragment off beforehand.
bool parse(std::string_view raw, bool via_request, Url& u, std::string& err) {
  if (has_ctl_byte(raw)) {
    err = "net/url: invalid control character in URL";
    return false;
  }
  if (raw.empty() && via_request) {
    err = "empty url";
    return false;
  }
  if (raw == "*") {
    u.path.assign(1, '*');  // not = "*": g++ 12 -O2 sees a false overlap there (-Wrestrict)
    return true;
  }
  std::string_view scheme, rest;
  if (!get_scheme(raw, scheme, rest, err)) return false;
  u.scheme.assign(scheme);
  for (char& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // After a scheme, a rest without a leading slash is kept undecoded: "mailto:a" gives the
    // opaque text "a" and no path.
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return true;
    }
    if (via_request) {
      err = "invalid URI for request";
      return false;
    }
    // "a:b/c" without a scheme would read back as a scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      err = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  bool slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool triple = rest.size() >= 3 && slashes && rest[2] == '/';
  // After a scheme, "//" starts an authority. Without one it does so only outside requests and
  // with no third slash: "//h/p" has the host h for parse_url() but is a path as a request target,
  // and "///p" is a path for both.
  if ((!u.scheme.empty() || (!via_request && !triple)) && slashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (!parse_authority(authority, u, err)) return false;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  return set_path(rest, u, err);
}

ParsedUrl failed(std::string_view raw, const std::string& why) {
  std::string t = "parse ";
  append_quoted(t, raw);
  t.append(": ").append(why);
  return {Url{}, Error::other(std::move(t))};
}

}  // namespace

// Expects decoded bytes: a "%" in path becomes "%25", so text that is already escaped would be
// escaped twice.
void append_escaped_path(std::string& out, std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (should_escape(c, Mode::path)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string escape_path(std::string_view path) {
  std::string out;
  // Room for four escapes, each of which adds two bytes; more of them just make the string grow.
  out.reserve(path.size() + 8);
  append_escaped_path(out, path);
  return out;
}

bool valid_encoded_path(std::string_view raw) { return valid_encoded(raw, Mode::path); }

std::optional<std::string> unescape_path(std::string_view raw) {
  std::string out, err;
  if (!unescape(raw, Mode::path, out, err)) return std::nullopt;
  return out;
}

namespace {
// Whether decoding raw (a valid-looking encoding) gives exactly path,
// compared on the fly.
bool decodes_to(std::string_view raw, std::string_view path) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++j) {
    // Each round yields one decoded byte, taking one or three bytes of raw. Either text ending
    // before the other means no match.
    if (j >= path.size()) return false;
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) return false;
      c = static_cast<char>(unhex(raw[i + 1]) << 4 | unhex(raw[i + 2]));
      i += 3;
    } else {
      ++i;
    }
    if (c != path[j]) return false;
  }
  return j == path.size();
}
}  // namespace

// raw_path counts only while it still decodes to path. If path was changed after parsing, the old
// raw text is passed over and path is escaped afresh.
std::string Url::escaped_path() const {
  if (!raw_path.empty() && valid_encoded(raw_path, Mode::path) && decodes_to(raw_path, path))
    return raw_path;
  // Escaping would turn this target into "%2A".
  if (path == "*") return "*";
  return escape_path(path);
}

std::string Url::request_uri() const {
  std::string out;
  if (opaque.empty()) {
    out = escaped_path();
    if (out.empty()) out.push_back('/');
  } else {
    if (opaque.size() >= 2 && opaque[0] == '/' && opaque[1] == '/') out.append(scheme).append(":");
    out.append(opaque);
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

namespace {
// Splits "host:port" at its last colon when what follows is a valid port.
std::pair<std::string_view, std::string_view> split_host(std::string_view h) {
  std::string_view port;
  // In "[::1]" the last colon is followed by "1]", which is no port, so only the brackets go.
  // "[::1]:80" gives "::1" and "80".
  if (size_t c = h.rfind(':'); c != std::string_view::npos && valid_optional_port(h.substr(c))) {
    port = h.substr(c + 1);
    h = h.substr(0, c);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, port};
}
}  // namespace

// The view points into host and is valid only while host stays unchanged.
std::string_view Url::hostname() const { return split_host(host).first; }
std::string_view Url::port() const { return split_host(host).second; }

Error parse_request_target(std::string_view target, bool connect, Url& out) {
  // What an earlier target left in out goes: the fields are set as for a
  // fresh Url, keeping only their storage.
  out.scheme.clear();
  out.opaque.clear();
  out.user.reset();
  out.host.clear();
  out.path.clear();
  out.raw_path.clear();
  out.omit_host = out.force_query = false;
  out.raw_query.clear();
  out.fragment.clear();
  if (plain_path(target)) {
    out.path.assign(target);
    return {};
  }
  std::string err;
  // A CONNECT target that is not a path names only an authority.
  if (connect && (target.empty() || target[0] != '/')) {
    // parse() sees an authority in "h:443" only after a scheme and "//", so one is lent and
    // cleared again on success. An error message quotes the text with it.
    std::string with_scheme = "http://";
    with_scheme.append(target);
    if (!parse(with_scheme, true, out, err)) return failed(with_scheme, err).err;
    out.scheme.clear();
    return {};
  }
  if (!parse(target, true, out, err)) return failed(target, err).err;
  return {};
}

ParsedUrl parse_request_target(std::string_view target, bool connect) {
  ParsedUrl r;
  // On failure a fresh Url goes back, since r.url may hold parts parsed before the error.
  if (Error e = parse_request_target(target, connect, r.url)) return {Url{}, std::move(e)};
  return r;
}

ParsedUrl parse_url(std::string_view raw) {
  ParsedUrl r;
  std::string err;
  // The first "#" starts the fragment. Without one, hash is npos and base is the whole text.
  size_t hash = raw.find('#');
  std::string_view base = raw.substr(0, hash);
  if (!parse(base, false, r.url, err)) return failed(raw, err);
  if (hash != std::string_view::npos) {
    if (!unescape(raw.substr(hash + 1), Mode::fragment, r.url.fragment, err)) return failed(raw, err);
  }
  return r;
}

}  // namespace ug::http
