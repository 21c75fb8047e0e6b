#include "http/header_block.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/quote.hpp"

namespace ug::http {

namespace {

bool starts_blank(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One complete field line (continuations already joined) cut at its colon,
// blanks around the value trimmed. False, with the error set, when the line
// has no colon.
struct FieldCut {
  std::size_t name_len = 0;  // 0: an empty name, not worth refusing the message for: dropped
  const char* v = nullptr;
  std::size_t v_len = 0;
};

bool cut_field(const char* b, const char* e, FieldCut& f, Error& err) {
  const auto* colon = static_cast<const char*>(std::memchr(b, ':', static_cast<std::size_t>(e - b)));
  if (colon == nullptr) {
    std::string text = "malformed MIME header: missing colon: ";
    append_quoted(text, {b, static_cast<std::size_t>(e - b)});
    err = Error::other(std::move(text));
    return false;
  }
  const char* v = colon + 1;
  while (v != e && is_blank(*v)) ++v;
  while (e != v && is_blank(e[-1])) --e;
  f = {static_cast<std::size_t>(colon - b), v, static_cast<std::size_t>(e - v)};
  return true;
}

// Adds one complete field line as it is; false, with the error set, when
// the line has no colon.
bool add_kv(HeaderMap& out, const char* b, const char* e, Error& err) {
  FieldCut f;
  if (!cut_field(b, e, f, err)) return false;
  if (f.name_len != 0) out.add({b, f.name_len}, {f.v, f.v_len});
  return true;
}

Error add_field(HeaderMap& out, std::string_view kv) {
  Error err;
  add_kv(out, kv.data(), kv.data() + kv.size(), err);
  return err;
}

// A continuation line without its LF and the one CR before it: blanks,
// tabs, CR and LF go from its start, only blanks and tabs from its end, so
// a second CR before the LF stays in the value (where the value rules
// refuse it).
std::string_view trim_line(std::string_view line) {
  const char* b = line.data();
  const char* e = b + line.size();
  while (b != e && is_space(*b)) ++b;
  while (e != b && is_blank(e[-1])) --e;
  return {b, static_cast<std::size_t>(e - b)};
}

// A field line likewise, except that a CR at its start stays: it is part of
// the name, which then is no token. "\rTransfer-Encoding: chunked" must not
// read as Transfer-Encoding, as a parser that takes the CR for a line end
// would read it. A line of nothing but CRs, blanks and tabs comes back
// empty (it has no colon).
inline std::string_view trim_field_line(std::string_view line) {
  const char* b = line.data();
  const char* e = b + line.size();
  while (b != e && is_blank(*b)) ++b;
  while (e != b && is_blank(e[-1])) --e;
  // Only a line that now begins with CR or LF can be nothing but those.
  if (b != e && (*b == '\r' || *b == '\n')) {
    const char* p = b;
    while (p != e && is_space(*p)) ++p;
    if (p == e) return {b, 0};
  }
  return {b, static_cast<std::size_t>(e - b)};
}

// The same for one line, first trimmed.
bool add_line(HeaderMap& out, std::string_view line, Error& err) {
  line = trim_field_line(line);
  return add_kv(out, line.data(), line.data() + line.size(), err);
}

enum class Take { more, done, failed };

// At most this many buffered bytes are copied into the map in one go: a
// head is mostly shorter, and body bytes behind it are not worth copying.
constexpr std::size_t kRawWindow = 2048;

// Adds every field of bytes[0, window) whose line is whole and is known not
// to be continued (the first byte of the next line is there too): the
// common case of a head that arrived in one read costs one copy and no
// suspension. Stops before a line it cannot settle here and leaves that to
// the line-by-line path; `used` gets the bytes it took. Must not be called
// while a field waits for a possible continuation, nor on a block's first
// line when that begins with a blank.
Take take_fields(const char* bytes, std::size_t window, HeaderMap& out, Error& err, std::size_t& used) {
  // The bytes are copied into the map's own storage in one block, and the
  // fields are taken from the copy, where their names and values then stay.
  char* const start = out.raw_room(window);
  if (window != 0) std::memcpy(start, bytes, window);
  const char* const end = start + window;
  char* p = start;
  Take res = Take::more;
  // Fields go to the map a batch at a time.
  constexpr std::size_t kBatch = 32;
  HeaderMap::RawField batch[kBatch];
  std::size_t queued = 0;
  while (p != end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) break;
    std::string_view text = strip_cr({p, static_cast<std::size_t>(lf - p)});
    if (text.empty()) {
      p = start + (lf + 1 - start);
      res = Take::done;
      break;
    }
    if (lf + 1 == end || lf[1] == ' ' || lf[1] == '\t') break;
    char* line = p;
    p = start + (lf + 1 - start);
    std::string_view kv = trim_field_line(text);
    char* b = line + (kv.data() - line);
    FieldCut f;
    if (!cut_field(b, kv.data() + kv.size(), f, err)) {
      res = Take::failed;
      break;
    }
    if (f.name_len == 0) continue;
    batch[queued++] = {b, f.v, static_cast<std::uint32_t>(f.name_len), static_cast<std::uint32_t>(f.v_len)};
    if (queued == kBatch) {
      out.add_raw_fields(batch, queued);
      queued = 0;
    }
  }
  if (queued != 0) out.add_raw_fields(batch, queued);
  used = static_cast<std::size_t>(p - start);
  out.raw_done(used);
  return res;
}

// The same straight from the read buffer. A line that runs past the window
// is left to the line-by-line path.
Take take_buffered_fields(BufferedReader& in, HeaderMap& out, Error& err) {
  std::string_view buf = in.buffered_bytes();
  std::size_t used = 0;
  Take res = take_fields(buf.data(), std::min(buf.size(), kRawWindow), out, err, used);
  in.discard(used);
  return res;
}

Error line_error(Error err) {
  if (err.is_eof()) return Error::other("unexpected EOF");
  return err;
}

}  // namespace

awaitable<Error> read_header_block(BufferedReader& in, HeaderMap& out) {
  // A block the buffered bytes settle (all of it, or the line that refuses
  // it) is taken from them in one go.
  {
    HeadScanner scan(HeadScanner::Start::none);
    const std::string_view buf = in.buffered_bytes();
    const HeadScanner::Result r = scan.scan(buf);
    if (r.verdict != HeadScanner::Verdict::more) {
      Error e = add_scanned_block(buf, scan, r, out);
      in.discard(r.at);
      co_return e;
    }
  }
  if (out.empty()) out.reserve(16, 1024);

  // A block cannot begin with a continuation: there is nothing to continue.
  if (in.buffered() == 0) {
    auto first = co_await in.peek(1);
    if (first.bytes.empty()) co_return line_error(std::move(first.err));
  }
  if (starts_blank(in.buffered_bytes())) {
    auto line = co_await in.read_line();
    if (line.err) co_return line_error(std::move(line.err));
    co_return Error::other("malformed MIME header initial line: " + std::string(strip_cr(line.text)));
  }

  // A field whose next line was not yet buffered when it was read: it may
  // still be continued, so it waits here (the read buffer moves on), in
  // storage that a long field gives back once it is in the map.
  ByteString pending;
  bool have_pending = false;
  while (true) {
    if (!have_pending) {
      Error err;
      Take t = take_buffered_fields(in, out, err);
      if (t == Take::done) co_return Error{};
      if (t == Take::failed) co_return err;
    }
    // Lines already buffered are taken without a suspension point.
    std::string_view raw;
    if (!in.try_read_line(raw)) {
      auto line = co_await in.read_line();
      if (line.err) co_return line_error(std::move(line.err));
      raw = line.text;
    }
    std::string_view text = strip_cr(raw);
    if (have_pending && starts_blank(text)) {
      pending.push_back(' ');
      pending.append(trim_line(text));
      continue;
    }
    if (have_pending) {
      have_pending = false;
      Error e = add_field(out, pending.view());
      pending.clear();
      if (e) co_return e;
    }
    if (text.empty()) co_return Error{};
    std::string_view kv = trim_field_line(text);
    // A line of nothing but CRs has no colon, continued or not: a following
    // line must not turn it into a field whose name begins with a blank.
    if (kv.empty()) co_return add_field(out, kv);
    std::string_view next = in.buffered_bytes();
    if (!next.empty() && !starts_blank(next)) {
      // The next line is already here and is no continuation: add the field
      // straight from the read buffer.
      if (Error e; !add_line(out, text, e)) co_return e;
      continue;
    }
    pending.assign(kv);
    have_pending = true;
  }
}

namespace {

// The text of the line at `p` (without its LF and the one CR before it)
// and where the next line begins; the line is whole (the scanner saw its LF).
std::string_view line_at(std::string_view head, std::size_t& p) {
  const std::size_t lf = head.find('\n', p);
  std::string_view text = strip_cr(head.substr(p, lf - p));
  p = lf + 1;
  return text;
}

// The field whose first line begins at `p`, its continuations joined with
// one blank each; `joined` holds it when it has any.
std::string_view field_at(std::string_view head, std::size_t& p, ByteString& joined) {
  std::string_view kv = trim_field_line(line_at(head, p));
  if (p >= head.size() || !starts_blank(head.substr(p)) || head.find('\n', p) == std::string_view::npos) return kv;
  joined.assign(kv);
  while (p < head.size() && starts_blank(head.substr(p)) && head.find('\n', p) != std::string_view::npos) {
    joined.push_back(' ');
    joined.append(trim_line(line_at(head, p)));
  }
  return joined.view();
}

// Adds the fields of whole lines [p, end) one by one, continuations joined
// (a block the scanner found well formed up to `end`).
Error add_fields_one_by_one(std::string_view head, std::size_t p, std::size_t end, HeaderMap& out) {
  ByteString joined;
  while (p < end) {
    std::size_t q = p;
    if (line_at(head, q).empty()) break;  // the empty line that ends the block
    if (Error e = add_field(out, field_at(head.substr(0, end), p, joined))) return e;
  }
  return {};
}

// The fields of a complete block whose lines the scanner listed, none of
// them continued: one copy into the map's storage, and no search for line
// ends or colons again.
void take_listed_fields(std::string_view head, const HeadScanner& scan, std::size_t end, HeaderMap& out) {
  const std::size_t from = scan.start_line_end();
  const std::size_t window = end - from;
  char* const start = out.raw_room(window);
  std::memcpy(start, head.data() + from, window);
  if (scan.lines() != 0) out.add_raw_lines(start, from, &scan.line_at(0), scan.lines());
  out.raw_done(window);
}

}  // namespace

Error add_scanned_block(std::string_view head, const HeadScanner& scan, HeadScanner::Result r, HeaderMap& out) {
  using Verdict = HeadScanner::Verdict;
  if (out.empty()) out.reserve(16, 1024);
  if (r.verdict == Verdict::more) return Error::other("unexpected EOF");
  const std::size_t from = scan.start_line_end();
  if (r.verdict == Verdict::complete && !scan.continued() && scan.lines_listed()) {
    // The common case: every line is a field of its own, taken in one go.
    take_listed_fields(head, scan, r.at, out);
    return {};
  }
  if (r.verdict == Verdict::complete && !scan.continued()) {
    Error err;
    std::size_t used = 0;
    (void)take_fields(head.data() + from, r.at - from, out, err, used);
    return err;
  }
  if (Error e = add_fields_one_by_one(head, from, r.at, out)) return e;
  if (r.verdict == Verdict::complete) return {};
  std::size_t p = r.at;
  switch (r.fault) {
    case HeadScanner::Fault::initial_blank:
      return Error::other("malformed MIME header initial line: " + std::string(line_at(head, p)));
    case HeadScanner::Fault::blank_field:
      return add_field(out, head.substr(p, 0));
    default: {
      ByteString joined;
      return add_field(out, field_at(head, p, joined));
    }
  }
}

Error parse_header_block(std::string_view bytes, HeaderMap& out, std::size_t* used) {
  HeadScanner scan(HeadScanner::Start::none);
  const HeadScanner::Result r = scan.scan(bytes);
  if (used != nullptr) *used = r.verdict == HeadScanner::Verdict::complete ? r.at : 0;
  return add_scanned_block(bytes, scan, r, out);
}

}  // namespace ug::http
