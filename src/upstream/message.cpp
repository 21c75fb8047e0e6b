#include "upstream/message.hpp"

#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/quote.hpp"
#include "http/chunked.hpp"
#include "http/framing.hpp"
#include "http/head_scanner.hpp"
#include "http/header_block.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"

namespace ug::upstream {

using namespace std::string_view_literals;

namespace {

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The host up to its first blank or slash. A plain loop: find_first_of
// makes a library call per byte of the host.
std::string_view cut_host(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == ' ' || v[i] == '/') return v.substr(0, i);
  return v;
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

// Decimal with optional sign, each part of a version from 0 to 1000000.
bool parse_version_number(std::string_view s, int& out) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    if (neg) v = -v;
    if (v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (s.empty()) return false;
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

Error bad_string(std::string_view what, std::string_view s) {
  std::string t(what);
  t.push_back(' ');
  append_quoted(t, s);
  return Error::other(std::move(t));
}

}  // namespace

bool offer_compression(const Request& r) {
  return r.header.get(http::WellKnown::accept_encoding).empty() && r.header.get(http::WellKnown::range).empty() && r.method != "HEAD";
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
  std::string_view host = cut_host(r.host);
  std::string converted;
  if (host.empty() || host[0] == '[' || has_non_ascii(host)) {
    converted = host_value(r);
    host = converted;
  }
  out.append(r.method).push_back(' ');
  const http::Url& t = r.target;
  if (t.opaque.empty() && t.raw_path.empty() && !t.path.empty() && t.path != "*") {
    // The common target: escaped straight into the buffer.
    http::append_escaped_path(out, t.path);
    if (t.force_query || !t.raw_query.empty()) out.append("?"sv).append(t.raw_query);
  } else {
    out.append(t.request_uri());
  }
  out.append(" HTTP/1.1\r\nHost: "sv).append(host).append("\r\n"sv);

  if (r.header.has(http::WellKnown::user_agent)) {
    std::string_view ua = r.header.get(http::WellKnown::user_agent);
    if (!ua.empty()) out.append("User-Agent: "sv).append(ua).append("\r\n"sv);
  } else {
    out.append("User-Agent: "sv).append(kDefaultUserAgent).append("\r\n"sv);
  }

  if (r.close && !http::first_value_has_token(r.header, http::WellKnown::connection, "close")) out.append("Connection: close\r\n"sv);
  switch (framing) {
    case Framing::chunked:
      out.append("Transfer-Encoding: chunked\r\n"sv);
      break;
    case Framing::length: {
      char num[24];
      auto res = std::to_chars(num, num + sizeof num, r.content_length);
      out.append("Content-Length: "sv).append(num, res.ptr).append("\r\n"sv);
      break;
    }
    case Framing::none:
      if (r.method == "POST" || r.method == "PUT") out.append("Content-Length: 0\r\n"sv);
      break;
  }
  if (!r.trailer.empty()) {
    out.append("Trailer: "sv);
    bool first = true;
    for (const auto& f : r.trailer.sorted()) {
      if (!first) out.push_back(',');
      first = false;
      out.append(http::canonical_key(f.name));
    }
    out.append("\r\n"sv);
  }
  static constexpr http::WellKnownSet kWrittenAbove = {http::WellKnown::host, http::WellKnown::user_agent, http::WellKnown::content_length,
                                                       http::WellKnown::transfer_encoding, http::WellKnown::trailer};
  http::append_header_lines_except(out, r.header, kWrittenAbove);
  if (offer_gzip) out.append("Accept-Encoding: gzip\r\n"sv);
  out.append("\r\n"sv);
}

RequestPlan plan_request(const Request& r, std::string& out) {
  RequestPlan p;
  p.framing = request_framing(r);
  p.offer_gzip = offer_compression(r);
  append_request_head(out, r, p.offer_gzip);
  // Expect-continue is honoured from HTTP/1.1 on, and only with a body.
  const bool at_least_11 = r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
  p.wants_continue = at_least_11 && r.body && http::first_value_has_token(r.header, "Expect", "100-continue");
  // The last chunk carries the declared trailer as it is now.
  if (p.framing == Framing::chunked) http::append_last_chunk(p.last_chunk, &r.trailer);
  return p;
}

Error parse_status_line(std::string_view line, Response& r) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return bad_string("malformed HTTP response", line);
  std::string_view proto = line.substr(0, sp);
  std::string_view text = line.substr(sp + 1);
  while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  std::string_view code = text.substr(0, text.find(' '));

  int status = -1;
  const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'}; };
  if (code.size() == 3 && digit(code[0]) <= 9 && digit(code[1]) <= 9 && digit(code[2]) <= 9) {
    // The usual code: three digits.
    status = static_cast<int>(digit(code[0]) * 100 + digit(code[1]) * 10 + digit(code[2]));
  } else if (code.size() == 3) {
    std::string_view digits = code;
    bool neg = false;
    if (digits[0] == '+' || digits[0] == '-') {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc() && p == digits.data() + digits.size() && !(neg && v != 0)) status = v;
  }
  if (status < 0) return bad_string("malformed HTTP status code", code);

  int major = 0, minor = 0;
  if (http::is_text(proto, "HTTP/1.1")) {
    major = 1, minor = 1;
  } else if (http::is_text(proto, "HTTP/1.0")) {
    major = 1, minor = 0;
  } else {
    bool ok = proto.substr(0, 5) == "HTTP/";
    if (ok) {
      std::string_view rest = proto.substr(5);
      auto dot = rest.find('.');
      ok = dot != std::string_view::npos && parse_version_number(rest.substr(0, dot), major) &&
           parse_version_number(rest.substr(dot + 1), minor);
    }
    if (!ok) return bad_string("malformed HTTP version", proto);
  }
  r.status = status;
  r.status_text.assign(text);
  r.proto.assign(proto);
  r.proto_major = major;
  r.proto_minor = minor;
  return {};
}

Error finish_answer_head(Response& r, std::string_view method, BodyKind& kind) {
  auto& h = r.header;
  if (h.get(http::WellKnown::pragma) == "no-cache" && !h.has(http::WellKnown::cache_control)) h.set("Cache-Control", "no-cache");

  if (r.proto_major == 0) {
    r.close = true;
  } else if (r.proto_major == 1 && r.proto_minor == 0) {
    r.close = http::list_has_token(h, http::WellKnown::connection, "close") || !http::list_has_token(h, http::WellKnown::connection, "keep-alive");
  } else {
    r.close = http::list_has_token(h, http::WellKnown::connection, "close");
    if (r.close) h.erase(http::WellKnown::connection);
  }

  http::FramingInput in;
  in.side = http::Side::answer;
  in.codings_apply = r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
  in.head = http::is_text(method, "HEAD");
  in.status = r.status;
  http::MessageFraming mf;
  if (http::FramingError e = http::derive_framing(h, in, mf, r.trailer)) return Error::other(std::move(e.text));
  r.chunked = mf.chunked;
  r.content_length = mf.length;
  kind = mf.kind;
  if (mf.close) r.close = true;
  return {};
}

namespace {

// A head that the buffered bytes settle (whole, or up to the line that
// refuses it) is read from them in one go, as the line-by-line reading
// would read it: the status line, the block, the rules after it. False,
// with nothing consumed, when the bytes do not settle it yet.
bool take_buffered_head(BufferedReader& in, Response& r, std::string_view method, BodyKind& kind, Error& e) {
  http::HeadScanner scan;
  const std::string_view buf = in.buffered_bytes();
  const http::HeadScanner::Result settled = scan.scan(buf);
  if (settled.verdict == http::HeadScanner::Verdict::more) return false;
  const std::size_t line_end = scan.start_line_end();  // a settled head has its status line
  if ((e = parse_status_line(buf.substr(0, line_end - 1), r))) {
    in.discard(line_end);
    return true;
  }
  e = http::add_scanned_block(buf, scan, settled, r.header);
  in.discard(settled.at);
  if (!e) e = finish_answer_head(r, method, kind);
  return true;
}

}  // namespace

namespace {

// A head that runs past the buffered bytes, read line by line: the status
// line, then the block, then the rules after it.
awaitable<Error> read_head_by_lines(BufferedReader& in, Response& r, std::string_view method, BodyKind& kind) {
  {
    auto line = co_await in.read_line();
    if (line.err) co_return std::move(line.err);
    if (Error e = parse_status_line(line.text, r)) co_return e;
  }
  if (Error e = co_await http::read_header_block(in, r.header)) co_return e;
  co_return finish_answer_head(r, method, kind);
}

}  // namespace

awaitable<Error> read_answer_head(BufferedReader& in, Response& r, std::string_view method, BodyKind& kind) {
  if (in.buffered() == 0) {
    // The first bytes of the head: one pull, written out here.
    Error err;
    in.release_long_line();
    for (std::span<char> room; in.pull_room(room, err);) {
      ReadResult res = co_await in.source().read(room);
      if (in.pull_done(res, err)) break;
    }
    if (err) co_return err;
  }
  if (Error e; take_buffered_head(in, r, method, kind, e)) co_return e;
  co_return co_await read_head_by_lines(in, r, method, kind);
}

awaitable<Error> read_final_head(BufferedReader& in, Response& r, std::string_view method, FinalHeadRead& h) {
  int interim = 0;
  while (true) {
    // One head, as read_answer_head reads it (written out here: a head
    // that arrived whole costs no coroutine of its own).
    in.set_allowance(h.max_bytes);
    Error e;
    if (in.buffered() == 0) {
      // The first bytes of the head: one pull, written out here.
      in.release_long_line();
      for (std::span<char> room; in.pull_room(room, e);) {
        ReadResult res = co_await in.source().read(room);
        if (in.pull_done(res, e)) break;
      }
    }
    // Unless the stream ended or failed before the head began, or the
    // buffered bytes held all of it.
    if (!e && !take_buffered_head(in, r, method, h.kind, e)) e = co_await read_head_by_lines(in, r, method, h.kind);
    h.too_large = e && in.allowance_used_up();
    in.clear_allowance();
    if (e) co_return e;
    if (r.status < 100 || r.status > 199 || r.status == 101) co_return Error{};
    if (++interim > h.max_interim) {
      h.too_many_interim = true;
      co_return Error::other("too many 1xx informational responses");
    }
    if (r.status == 100 && h.on_continue) h.on_continue(h.ctx);
    r.reset();
  }
}

}  // namespace ug::upstream
