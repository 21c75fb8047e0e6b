// The request half of the upstream message format: the head an outgoing
// request puts on the wire (request line, Host, User-Agent, framing, the
// copied fields, the compression offer) and what the exchange takes from
// the request with it. Declared in message.hpp, beside the answer reading.
//
// May use: core, http (fields, URLs, chunks) and libidn2 for host names.
#include <idn2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <charconv>
#include <cstring>

#include "http/chunked.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"
#include "upstream/message.hpp"

namespace ug::upstream {

using namespace std::string_view_literals;

namespace {

// The host up to its first blank or slash. A plain loop: find_first_of
// makes a library call per byte of the host.
std::string_view cut_host(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == ' ' || v[i] == '/') return v.substr(0, i);
  return v;
}

// cut_host, telling in the same pass whether the host is plain: ASCII and
// not bracketed, so that it goes on the Host line as it came. Eight bytes
// at a time: the lowest byte a word's test flags is always one that
// matches (a false flag only ever sits above a true one).
std::string_view cut_plain_host(std::string_view v, bool& plain) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::size_t i = 0;
  plain = !v.empty() && v[0] != '[';
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= v.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      const std::uint64_t stop = zero_bytes(w ^ (kOnes * ' ')) | zero_bytes(w ^ (kOnes * '/'));
      const std::uint64_t flags = stop | (w & kHighs);
      if (flags == 0) continue;
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
      if ((stop & (std::uint64_t{0xff} << ((at - i) * 8))) != 0) {
        plain = plain && at != 0;
        return v.substr(0, at);
      }
      plain = false;  // a byte of 128 or more before any blank or slash
      break;
    }
  }
  for (; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c == ' ' || c == '/') break;
    if (c >= 0x80) plain = false;
  }
  plain = plain && i != 0;
  return v.substr(0, i);
}

// The number of names of the set.
std::size_t count(const http::WellKnownSet& s) {
  std::size_t n = 0;
  for (unsigned w = 0; w < 2; ++w)
    for (std::uint64_t bits = s.word(w); bits != 0; bits &= bits - 1) ++n;
  return n;
}

// The host name (of "host:port", or the whole value) in its ASCII form by
// the UTS #46 lookup rules, an IPv6 address bracketed again before its port;
// the value as it came when the name cannot be converted.
std::string convert_host(std::string_view v) {
  const auto hp = http::split_host_port(v);
  const std::string_view name = hp ? hp->host : v;
  std::string ascii(name);
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    char* res = nullptr;
    if (idn2_to_ascii_8z(ascii.c_str(), &res, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::string(v);
    ascii.assign(res);
    idn2_free(res);
  }
  if (!hp) return ascii;
  std::string out;
  out.reserve(ascii.size() + hp->port.size() + 3);
  if (ascii.find(':') != std::string::npos) {
    out.append("["sv).append(ascii).append("]"sv);
  } else {
    out.append(ascii);
  }
  out.append(":"sv).append(hp->port);
  return out;
}

// The method is exactly this word: one compare of a few bytes.
template <std::size_t N>
bool method_is(const std::string& m, const char (&word)[N]) {
  return m.size() == N - 1 && std::memcmp(m.data(), word, N - 1) == 0;
}

// Writes bytes at p and returns the end of them.
inline char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The request target: as the forwarder found it on the client's request
// line when that is already its wire form, else escaped here.
void append_target(std::string& out, const Request& r) {
  if (!r.wire_target.empty()) {
    out.append(r.wire_target);
    return;
  }
  const http::Url& t = r.target;
  if (t.opaque.empty() && t.raw_path.empty() && !t.path.empty() && t.path != "*") {
    // The common target: escaped straight into the buffer.
    http::append_escaped_path(out, t.path);
    if (t.force_query || !t.raw_query.empty()) out.append("?"sv).append(t.raw_query);
  } else {
    out.append(t.request_uri());
  }
}

// "Trailer: " and the declared names in canonical form, in ascending byte
// order, joined by "," without blanks.
void append_trailer_line(std::string& out, const http::HeaderMap& trailer) {
  out.append("Trailer: "sv);
  bool first = true;
  for (const auto& f : trailer.sorted()) {
    if (!first) out.push_back(',');
    first = false;
    out.append(http::canonical_key(f.name));
  }
  out.append("\r\n"sv);
}

}  // namespace

bool offer_compression(const Request& r) {
  return r.header.get(http::WellKnown::accept_encoding).empty() && r.header.get(http::WellKnown::range).empty() && !method_is(r.method, "HEAD");
}

std::string host_value(const Request& r) {
  // The client's Host, else the target's: the first that converts to a
  // name at all.
  const std::string_view candidates[] = {cut_host(r.host), cut_host(r.target.host)};
  std::string v;
  for (std::string_view c : candidates) {
    v = convert_host(c);
    if (!v.empty()) break;
  }
  // An IPv6 zone means something only on this machine.
  if (!v.empty() && v[0] == '[') {
    auto close = v.rfind(']');
    if (close != std::string::npos) {
      auto pct = v.rfind('%', close);
      if (pct != std::string::npos) v.erase(pct, close - pct);
    }
  }
  return v;
}

Framing request_framing(const Request& r) {
  if (r.chunked) return Framing::chunked;
  std::int64_t len = r.body ? r.content_length : 0;
  if (len > 0) return Framing::length;
  return Framing::none;
}

void append_request_head(std::string& out, const Request& r, bool offer_gzip) {
  const Framing framing = request_framing(r);
  // An ASCII host without brackets comes out as it went in.
  bool plain = false;
  std::string_view host = cut_plain_host(r.host, plain);
  std::string converted;
  if (!plain) {
    converted = host_value(r);
    host = converted;
  }
  static constexpr http::WellKnownSet kWrittenAbove = {http::WellKnown::host, http::WellKnown::user_agent, http::WellKnown::content_length,
                                                       http::WellKnown::transfer_encoding, http::WellKnown::trailer};
  // The usual head: no field but those written here, no trailer.
  const bool only_own_lines = r.trailer.empty() && r.header.size() == count(r.header.well_known() & kWrittenAbove);
  const std::string_view ending = offer_gzip ? "Accept-Encoding: gzip\r\n\r\n"sv : "\r\n"sv;

  // A target that needs writing goes first; the rest, of a length known
  // before it is written, is sized once, written in place and cut to what
  // was written.
  if (r.wire_target.empty()) {
    out.append(r.method).push_back(' ');
    append_target(out, r);
  }
  std::string_view ua = kDefaultUserAgent;
  if (r.header.has(http::WellKnown::user_agent)) ua = r.header.get(http::WellKnown::user_agent);
  const bool close_line = r.close && !http::first_value_has_token(r.header, http::WellKnown::connection, "close");
  constexpr std::string_view kLineEnd = " HTTP/1.1\r\nHost: ", kUserAgent = "User-Agent: ",
                             kClose = "Connection: close\r\n", kChunked = "Transfer-Encoding: chunked\r\n",
                             kLength = "Content-Length: ";
  const std::size_t start = out.size();
  out.resize(start + r.method.size() + 1 + r.wire_target.size() + kLineEnd.size() + host.size() + kUserAgent.size() +
             ua.size() + kClose.size() + kChunked.size() + kLength.size() + 32 + ending.size());
  char* const first = out.data() + start;
  char* p = first;
  if (!r.wire_target.empty()) {
    p = put(p, r.method);
    *p++ = ' ';
    p = put(p, r.wire_target);
  }
  p = put(p, kLineEnd);
  p = put(p, host);
  p = put(p, "\r\n"sv);
  if (!ua.empty()) {
    p = put(p, kUserAgent);
    p = put(p, ua);
    p = put(p, "\r\n"sv);
  }
  if (close_line) p = put(p, kClose);
  switch (framing) {
    case Framing::chunked:
      p = put(p, kChunked);
      break;
    case Framing::length:
      p = put(p, kLength);
      p = std::to_chars(p, p + 24, r.content_length).ptr;
      p = put(p, "\r\n"sv);
      break;
    case Framing::none:
      if (method_is(r.method, "POST") || method_is(r.method, "PUT")) p = put(p, "Content-Length: 0\r\n"sv);
      break;
  }
  if (only_own_lines) {
    p = put(p, ending);
    out.resize(start + static_cast<std::size_t>(p - first));
    return;
  }
  out.resize(start + static_cast<std::size_t>(p - first));

  if (!r.trailer.empty()) append_trailer_line(out, r.trailer);
  http::append_header_lines_except(out, r.header, kWrittenAbove);
  out.append(ending);
}

RequestPlan plan_request(const Request& r, std::string& out) {
  RequestPlan p;
  p.framing = request_framing(r);
  p.offer_gzip = offer_compression(r);
  append_request_head(out, r, p.offer_gzip);
  // Expect-continue is honoured from HTTP/1.1 on, and only with a body.
  const bool at_least_11 = r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
  p.wants_continue = at_least_11 && r.body && http::first_value_has_token(r.header, http::WellKnown::expect, "100-continue");
  // The last chunk carries the declared trailer as it is now.
  if (p.framing == Framing::chunked) http::append_last_chunk(p.last_chunk, &r.trailer);
  return p;
}

}  // namespace ug::upstream
