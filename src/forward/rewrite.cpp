#include "forward/rewrite.hpp"

#include <algorithm>
#include <charconv>

#include <locale.h>
#include <wctype.h>

#include "http/header_writers.hpp"
#include "http/list.hpp"

namespace ug::forward {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes the UTF-8 sequence starting at s[i]; kBad (width 1) when invalid.
char32_t decode(std::string_view s, std::size_t i, std::size_t& width) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  width = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + n > s.size()) return kBad;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  width = n;
  return r;
}

// Start of the last UTF-8 sequence of s (s not empty).
std::size_t last_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > lim && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The Unicode case tables of the C library, through a locale object of our
// own so the process locale stays untouched.
locale_t unicode_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

char32_t lower_rune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = unicode_ctype();
  if (loc == locale_t(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  if (is_ascii(s)) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b])) ++b;
    while (e > b && is_ascii_space(s[e - 1])) --e;
    return s.substr(b, e - b);
  }
  while (!s.empty()) {
    std::size_t w;
    char32_t r = decode(s, 0, w);
    if (r == kBad || !is_unicode_space(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    std::size_t i = last_start(s);
    std::size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad || i + w != s.size() || !is_unicode_space(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(static_cast<char>(lower_rune(static_cast<unsigned char>(c))));
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = decode(s, i, w);
    if (r == kBad)
      out.push_back(s[i]);
    else
      append_utf8(out, lower_rune(r));
    i += w;
  }
  return out;
}

std::string upgrade_type(const http::HeaderMap& h) {
  if (!http::list_has_token(h, http::WellKnown::connection, "Upgrade")) return {};
  return to_lower(h.get(http::WellKnown::upgrade));
}

void remove_connection_listed(http::HeaderMap& h) {
  auto values = h.values(http::WellKnown::connection);
  if (values.empty()) return;
  // The usual value, one bare token ("keep-alive", "close"): it names
  // itself only, with nothing to trim or cut.
  if (values.size() == 1) {
    std::string_view v = values.front();
    // A well-known name (the usual one, keep-alive or close, is one) is
    // found by its number: for an absent one that is a bit test.
    if (const http::WellKnown k = http::well_known_of(v); k != http::WellKnown::none) {
      h.erase(k);
      return;
    }
    char name[32];
    if (v.size() <= sizeof name && http::is_token(v)) {
      // Copied out first: the erase changes the map the value lives in.
      v.copy(name, v.size());
      h.erase(std::string_view(name, v.size()));
      return;
    }
  }
  // Deleting changes the map, so the list is taken out first. Joining the
  // values with "," gives the same pieces as cutting each value alone.
  std::string list;
  for (std::string_view v : values) {
    if (!list.empty()) list.push_back(',');
    list.append(v);
  }
  for (std::string_view piece : http::list_elements(list, trim_white_space))
    if (!piece.empty()) h.erase(piece);
}

void remove_hop_by_hop_request(http::HeaderMap& h) {
  http::WellKnownSet drop = h.well_known() & kHopByHopSet;
  if (drop.empty()) return;
  for (http::WellKnown k : kHopByHopNames) {
    if (!drop.has(k)) continue;
    std::string_view v = h.get(k);
    if (v.empty() || (k == http::WellKnown::te && v == "trailers")) drop.remove(k);
  }
  h.erase_all(drop);
}

void remove_hop_by_hop_answer(http::HeaderMap& h) { h.erase_all(kHopByHopSet); }

void set_forwarded_for(http::HeaderMap& h, std::string_view client_addr) {
  // The usual address, an unnamed peer's, has no colon and so no port: a
  // look at its few bytes in place of the split.
  if (std::none_of(client_addr.begin(), client_addr.end(), [](char c) { return c == ':'; })) return;
  auto hp = http::split_host_port(client_addr);
  if (!hp) return;
  std::string v;
  for (std::string_view prior : h.values(http::WellKnown::x_forwarded_for)) {
    v.append(prior).append(", ");
  }
  v.append(hp->host);
  h.set("X-Forwarded-For", v);
}

void set_peer_header(http::HeaderMap& h, std::string_view name, const front::PeerCredentials& peer) {
  if (!peer.known) {
    h.erase(name);
    return;
  }
  // "uid=4294967295;gid=4294967295;pid=-2147483648" at most.
  char buf[48];
  char* p = buf;
  char* const end = buf + sizeof buf;
  auto put = [&](std::string_view s) {
    s.copy(p, s.size());
    p += s.size();
  };
  put("uid=");
  p = std::to_chars(p, end, peer.uid).ptr;
  put(";gid=");
  p = std::to_chars(p, end, peer.gid).ptr;
  put(";pid=");
  p = std::to_chars(p, end, peer.pid).ptr;
  // The client's values go first; the usual request has none, and a new
  // name is the map's quick add (stored as the line a writer puts out).
  if (h.has(name)) h.erase(name);
  h.add(name, std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

std::string join_path(std::string_view a, std::string_view b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  if (a_slash && b_slash)
    out.append(b.substr(1));
  else if (!a_slash && !b_slash)
    out.append("/").append(b);
  else
    out.append(b);
  return out;
}

std::string join_query(std::string_view base, std::string_view query) {
  std::string out;
  out.reserve(base.size() + query.size() + 1);
  out.append(base);
  if (!base.empty() && !query.empty()) out.push_back('&');
  out.append(query);
  return out;
}

UpstreamBase::UpstreamBase(const http::Url& u)
    : scheme(u.scheme), host(u.host), path(u.path), raw_path(u.raw_path), raw_query(u.raw_query) {}

void UpstreamBase::rewrite(http::Url& t) const {
  t.scheme = scheme;
  t.host = host;
  // A kept escaped form of the request path gets the base in front as well,
  // so that the client's escaping survives a base path. With no base path
  // it is left exactly as the client sent it.
  if (!t.raw_path.empty() && !path.empty())
    t.raw_path = join_path(raw_path.empty() ? http::escape_path(path) : raw_path, t.raw_path);
  if (!path.empty() || t.path.empty() || t.path.front() != '/') t.path = join_path(path, t.path);
  if (!raw_query.empty()) t.raw_query = join_query(raw_query, t.raw_query);
}

}  // namespace ug::forward
