#include "upstream/message.hpp"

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

// Decimal with optional sign, each part of a version from 0 to 1000000.
bool parse_version_number(std::string_view s, int& out) {
  // from_chars accepts no leading plus, so the sign is taken off first. "+1" gives 1, "-0" gives
  // 0, and "-1" fails the range check.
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
  // No lower bound is needed here: a leading minus went to the branch above.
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
