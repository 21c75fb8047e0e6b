#include "front/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>


#include "core/quote.hpp"
#include "http/header_block.hpp"
#include "http/framing.hpp"
#include "http/header_map.hpp"
#include "http/url.hpp"

namespace ug::front {
namespace {

// Bytes a header value may not hold: controls other than the tab, and DEL.
constexpr std::array<bool, 256> kBadValueByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7f] = true;
  return t;
}();

bool valid_name(std::string_view n) { return http::is_token(n); }

bool valid_value(std::string_view v) {
  // Eight bytes at a time: most values hold no byte below 0x20 and no DEL,
  // and only a word that might is looked at byte by byte (a tab is fine).
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const char* p = v.data();
  std::size_t n = v.size();
  while (n >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    std::uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
    std::uint64_t y = x ^ (kOnes * 0x7f);
    std::uint64_t del = (y - kOnes) & ~y & kHigh;
    if (below20 | del)
      for (int i = 0; i < 8; ++i)
        if (kBadValueByte[static_cast<unsigned char>(p[i])]) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; ++p, --n)
    if (kBadValueByte[static_cast<unsigned char>(*p)]) return false;
  return true;
}

// One pass over the fields: the names later steps care about, the Host
// lines, and the first invalid name or value. Transfer-Encoding lines never
// survive the framing step, so of the value rule only a CR counts for them
// (a line ending in CR CR LF), which the framing would trim away.
// Views of the values later steps read first; valid until the map changes.
struct FieldViews {
  std::string_view host;
  http::HeaderMap::Values connection;
};

void scan_fields(const http::HeaderMap& h, HeadFacts& f, FieldViews& views) {
  f = {};
  // The map knows whether every name it took is a token.
  const bool all_tokens = h.names_all_tokens();
  for (const auto& fld : h) {
    std::string_view n = fld.name;
    using http::WellKnown;
    switch (fld.id) {
      case WellKnown::host:
        f.hosts = fld.values.size();
        views.host = fld.values.front();
        if (f.hosts == 1) {
          bool ok = true;
          for (unsigned char c : views.host) ok &= http::is_host_char(c);
          f.host_ok = ok;
        }
        break;
      case WellKnown::pragma:
        f.has_pragma = true;
        break;
      case WellKnown::expect:
        f.has_expect = true;
        break;
      case WellKnown::trailer:
        f.has_trailer = true;
        break;
      case WellKnown::connection:
        f.has_connection = true;
        views.connection = fld.values;
        break;
      case WellKnown::cache_control:
        f.has_cache_control = true;
        break;
      case WellKnown::content_length:
        f.has_cl = true;
        break;
      case WellKnown::transfer_encoding:
        f.has_te = true;
        if (!f.bad_field)
          for (std::string_view v : fld.values)
            if (v.find('\r') != std::string_view::npos) f.bad_field = 2;
        continue;
      default:
        break;
    }
    if (f.bad_field) continue;
    if (!all_tokens && !valid_name(n)) {
      f.bad_field = 1;
      continue;
    }
    for (std::string_view v : fld.values)
      if (!valid_value(v)) {
        f.bad_field = 2;
        break;
      }
  }
}

Refusal bad(std::string text) { return {RefusalKind::bad_request, std::move(text)}; }
Refusal named(std::string text) { return {RefusalKind::named, std::move(text)}; }

// Decimal 0..1000000, digits only.
bool parse_version_number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 7) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 1000000) return false;
  out = v;
  return true;
}

bool parse_http_version(std::string_view v, int& major, int& minor) {
  if (http::is_text(v, "HTTP/1.1")) {
    major = 1, minor = 1;
    return true;
  }
  if (http::is_text(v, "HTTP/1.0")) {
    major = 1, minor = 0;
    return true;
  }
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  return parse_version_number(v.substr(0, dot), major) && parse_version_number(v.substr(dot + 1), minor);
}

void reset(IncomingRequest& req, BodyFraming& framing) {
  // Nothing of the previous request may show when this one's line fails.
  req.method.clear();
  req.request_target.clear();
  req.proto.clear();
  req.header.clear();
  req.trailer.clear();
  req.has_trailer = false;
  req.host.clear();
  req.content_length = 0;
  req.chunked = false;
  req.close = false;
  framing = {};
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void IncomingRequest::give_back_large() {
  // A swap, since moving an empty string into a long one keeps its storage.
  auto drop = [](std::string& s) {
    if (s.capacity() >= ByteBlock::kPaged) std::string().swap(s);
  };
  for (std::string* s : {&method, &request_target, &proto, &host, &target.scheme, &target.opaque,
                         &target.host, &target.path, &target.raw_path, &target.raw_query,
                         &target.fragment})
    drop(*s);
  if (header.storage_bytes() >= ByteBlock::kPaged) header = http::HeaderMap{};
  if (trailer.storage_bytes() >= ByteBlock::kPaged) trailer = http::HeaderMap{};
}

std::int64_t parse_content_length(std::string_view v) {
  std::int64_t n = -1;
  return http::parse_content_length(v, http::Side::request, n) ? n : -1;
}

Refusal parse_request_line(std::string_view line, IncomingRequest& req) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad("malformed HTTP request " + quote(line));
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad("malformed HTTP request " + quote(line));
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  req.method.assign(method);
  req.request_target.assign(target);
  req.proto.assign(proto);
  if (!valid_name(method)) return bad("invalid method " + quote(method));
  if (!parse_http_version(proto, req.proto_major, req.proto_minor))
    return bad("malformed HTTP version " + quote(proto));
  if (Error e = http::parse_request_target(target, http::is_text(method, "CONNECT"), req.target)) return bad(std::move(e.text));
  return {};
}

Refusal derive_request_fields(IncomingRequest& req, BodyFraming& framing) {
  auto& h = req.header;
  HeadFacts& facts = framing.facts;
  FieldViews views;
  scan_fields(h, facts, views);
  req.host.assign(req.target.host.empty() ? views.host : std::string_view(req.target.host));

  // The close flag first: the views are gone once the map changes.
  bool has_close = facts.has_connection && http::list_has_token(views.connection, "close");
  if (req.proto_major < 1)
    req.close = true;
  else if (req.proto_major == 1 && req.proto_minor == 0)
    req.close = has_close || !(facts.has_connection && http::list_has_token(views.connection, "keep-alive"));
  else
    req.close = has_close;

  // An old client's "Pragma: no-cache" means what Cache-Control says today.
  if (facts.has_pragma && !facts.has_cache_control)
    if (auto pragma = h.first(http::WellKnown::pragma); pragma && *pragma == "no-cache") h.set("Cache-Control", "no-cache");

  http::FramingInput in;
  in.side = http::Side::request;
  in.codings_apply = req.proto_at_least(1, 1);
  in.head = http::is_text(req.method, "HEAD");
  http::MessageFraming mf;
  if (http::FramingError e = http::derive_framing(h, in, mf, req.trailer)) {
    if (e.fault == http::FramingFault::unsupported_coding) return {RefusalKind::unsupported_te, std::move(e.text)};
    return bad(std::move(e.text));
  }
  framing.chunked = mf.chunked;
  framing.length = mf.length;
  framing.close_after = mf.close;
  req.chunked = framing.chunked;
  req.content_length = framing.chunked ? -1 : framing.length;
  req.has_trailer = !req.trailer.empty();
  return {};
}

Refusal check_request_head(IncomingRequest& req, const BodyFraming& framing) {
  const HeadFacts& facts = framing.facts;
  bool preface_form = http::is_text(req.method, "PRI") && http::is_text(req.request_target, "*");
  if (req.proto_major != 1 && !(req.proto_major == 2 && req.proto_minor == 0 && preface_form))
    return named("unsupported protocol version");
  auto& h = req.header;
  bool preface = preface_form && http::is_text(req.proto, "HTTP/2.0") && h.empty();
  if (req.proto_at_least(1, 1) && facts.hosts == 0 && !preface && !http::is_text(req.method, "CONNECT"))
    return named("missing required Host header");
  if (facts.hosts > 1) return named("too many Host headers");
  if (!facts.host_ok) return named("malformed Host header");
  if (facts.bad_field == 1) return named("invalid header name");
  if (facts.bad_field == 2) return named("invalid header value");
  if (facts.hosts > 0) h.erase(http::WellKnown::host);
  if (preface) {
    req.content_length = -1;
    req.close = true;
  }
  return {};
}

bool head_needs_more(std::string_view b) {
  // Bytes that end with an empty line (the usual head, read whole) hold an
  // end: the scan would stop there at the latest, so there is nothing to
  // wait for, and no need to scan them twice.
  const std::size_t n = b.size();
  if (n >= 2 && b[n - 1] == '\n' && (b[n - 2] == '\n' || (n >= 3 && b[n - 2] == '\r' && b[n - 3] == '\n')))
    return false;
  HeadWait wait;
  return wait.needs_more(b);
}

bool HeadWait::needs_more(std::string_view b) {
  if (b.size() >= BufferedReader::kSize) return false;
  if (scan_.scan(b).verdict != http::HeadScanner::Verdict::more) return false;
  // No end yet: would the request line refuse the head already? Checked
  // once, with a private request (this only runs for a head that came in
  // parts).
  if (line_ == Line::unseen && scan_.start_line_end() != 0) {
    thread_local IncomingRequest scratch;
    const bool refused = static_cast<bool>(parse_request_line(strip_cr(b.substr(0, scan_.start_line_end() - 1)), scratch));
    line_ = refused ? Line::bad : Line::good;
  }
  return line_ != Line::bad;
}

namespace {

// A head that `scan` has settled (whole, or up to the line that refuses it,
// or unsettled where its stream ended), parsed from its bytes; `used` gets
// the bytes it took. The request line is whole.
Refusal take_scanned_head(std::string_view bytes, const http::HeadScanner& scan, http::HeadScanner::Result r,
                          IncomingRequest& req, BodyFraming& framing, std::size_t& used) {
  const std::size_t line_end = scan.start_line_end();
  used = line_end;
  if (Refusal rf = parse_request_line(strip_cr(bytes.substr(0, line_end - 1)), req)) return rf;
  used = r.at;
  if (Error e = http::add_scanned_block(bytes, scan, r, req.header)) return bad(std::move(e.text));
  return derive_request_fields(req, framing);
}

}  // namespace

bool take_buffered_request_head(BufferedReader& in, IncomingRequest& req, BodyFraming& framing, Refusal& out) {
  reset(req, framing);
  http::HeadScanner scan;
  const std::string_view buf = in.buffered_bytes();
  const http::HeadScanner::Result r = scan.scan(buf);
  if (r.verdict == http::HeadScanner::Verdict::more) return false;
  std::size_t used = 0;
  out = take_scanned_head(buf, scan, r, req, framing, used);
  in.discard(used);
  return true;
}

awaitable<Refusal> read_request_head(BufferedReader& in, IncomingRequest& req, BodyFraming& framing) {
  // The common case: the buffered bytes hold the whole head (or the line
  // that refuses it), which is then parsed from them with no suspension.
  if (Refusal out; take_buffered_request_head(in, req, framing, out)) co_return out;
  // A head that runs past the buffered bytes is read line by line.
  // A request line already buffered is taken without a suspension point.
  std::string_view text;
  if (!in.try_read_line(text)) {
    auto line = co_await in.read_line();
    if (line.err) {
      if (line.err.is_eof()) co_return Refusal{RefusalKind::read_failed, std::move(line.err.text)};
      co_return bad(std::move(line.err.text));  // the connection tells socket failures apart
    }
    text = line.text;
  }
  if (auto r = parse_request_line(strip_cr(text), req)) co_return r;
  Error e = co_await http::read_header_block(in, req.header);
  if (e) co_return bad(std::move(e.text));
  co_return derive_request_fields(req, framing);
}

Refusal parse_request_head(std::string_view head, IncomingRequest& req, BodyFraming& framing) {
  reset(req, framing);
  http::HeadScanner scan;
  const http::HeadScanner::Result r = scan.scan(head);
  if (scan.start_line_end() == 0) {
    // The stream ends before the request line does.
    if (head.empty()) return {RefusalKind::read_failed, Error::eof().text};
    return bad("unexpected EOF");
  }
  std::size_t used = 0;
  Refusal out = take_scanned_head(head, scan, r, req, framing, used);
  if (!out) out = check_request_head(req, framing);
  return out;
}

}  // namespace ug::front
