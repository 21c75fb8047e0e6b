#include "http/framing.hpp"

#include <cstdint>
#include <string>

#include "core/quote.hpp"
#include "http/list.hpp"

namespace ug::http {

namespace {

constexpr std::string_view kTE = "Transfer-Encoding";
constexpr std::string_view kCL = "Content-Length";
constexpr std::string_view kTrailer = "Trailer";
constexpr WellKnown kTEName = WellKnown::transfer_encoding;
constexpr WellKnown kCLName = WellKnown::content_length;
constexpr WellKnown kTrailerName = WellKnown::trailer;

FramingError bad(std::string text) { return {FramingFault::bad, std::move(text)}; }

// The fixed words, then the text quoted: with a colon before the blank on
// the request side, without on the answer side.
std::string with_text(Side side, std::string_view words, std::string_view text) {
  std::string out(words);
  out.append(side == Side::request ? ": " : " ");
  append_quoted(out, text);
  return out;
}

std::string quoted_list(const HeaderMap::Values& vs) {
  std::string out = "[";
  bool first = true;
  for (std::string_view v : vs) {
    if (!first) out += ' ';
    first = false;
    append_quoted(out, v);
  }
  out += ']';
  return out;
}

// The first Transfer-Encoding value: only "chunked" (once) and "identity"
// are understood, and "identity" ends the list.
FramingError read_codings(std::string_view first, Side side, bool& chunked) {
  // Counts the codings before judging them, so "chunked, identity" ends with count 1 and sets
  // chunked, while "identity" alone leaves count 0 and the length rules then apply.
  int count = 0;
  for (std::string_view piece : list_elements(first, trim_space)) {
    if (equal_fold(piece, "identity")) break;
    if (!equal_fold(piece, "chunked"))
      return {FramingFault::unsupported_coding,
              "unsupported transfer encoding: " + quote(side == Side::request ? first : ascii_lower(piece))};
    ++count;
  }
  if (count > 1) {
    if (side == Side::request) return bad("too many transfer encodings: " + quote(first));
    // The answer side's text is rebuilt from the count, so "Chunked, chunked" is reported as
    // "chunked,chunked" whatever its case and spacing.
    std::string list;
    for (int i = 0; i < count; ++i) list.append(i ? ",chunked" : "chunked");
    return bad(with_text(side, "too many transfer encodings", list));
  }
  chunked = count == 1;
  return {};
}

// Several Content-Length lines must agree (after trimming); they become one.
// `cls`: the values of Content-Length (gone after a change of the map).
FramingError collapse_lengths(HeaderMap& h, const HeaderMap::Values& cls) {
  if (cls.size() <= 1) return {};
  std::string_view first = trim_space(cls.front());
  for (std::string_view v : cls)
    if (trim_space(v) != first)
      return bad("http: message cannot contain multiple Content-Length headers; got " + quoted_list(cls));
  std::string keep(first);
  h.set(kCL, keep);
  return {};
}

FramingError declare_trailers(HeaderMap& h, Side side, HeaderMap& trailer) {
  auto vs = h.values(kTrailerName);
  HeaderMap names;
  // A request's names go straight into the caller's map, so those before a bad key stay there. An
  // answer's names are gathered apart and replace the caller's map only once all have passed.
  HeaderMap& into = side == Side::request ? trailer : names;
  std::string bad_key;
  for_each_declared_trailer(vs, [&](std::string key) {
    if (is_framing_name(key)) {
      bad_key = std::move(key);
      return false;
    }
    into.declare(key);
    return true;
  });
  if (!bad_key.empty()) return bad(with_text(side, "bad trailer key", bad_key));
  if (side == Side::answer) {
    h.erase(kTrailerName);
    trailer = std::move(names);
  }
  return {};
}

FramingError request_length(HeaderMap& h, const FramingInput& in, MessageFraming& out) {
  out.length = 0;
  // Most requests declare no length: no body, for every method.
  if (!h.has(kCLName)) return {};
  if (FramingError e = collapse_lengths(h, h.values(kCLName))) return e;
  auto cls = h.values(kCLName);
  if (in.head) {
    if (!cls.empty() && cls.front() != "0")
      return bad("http: method cannot contain a Content-Length; got " + quoted_list(cls));
    return {};
  }
  if (cls.empty()) return {};
  std::string_view v = trim_space(cls.front());
  if (!parse_content_length(v, Side::request, out.length)) return bad(with_text(Side::request, "bad Content-Length", v));
  out.kind = out.length > 0 ? BodyKind::length : BodyKind::none;
  return {};
}

FramingError answer_length(HeaderMap& h, const FramingInput& in, MessageFraming& out) {
  const bool has_cl = h.has(kCLName);
  if (has_cl)
    if (FramingError e = collapse_lengths(h, h.values(kCLName))) return e;
  // A view of the map's value: nothing below changes the map before the
  // last use of it.
  const std::string_view cl = trim_space(h.get(kCLName));
  auto parse = [&]() -> FramingError {
    if (!parse_content_length(cl, Side::answer, out.length)) return bad(with_text(Side::answer, "bad Content-Length", cl));
    return {};
  };
  if (in.head) {
    out.kind = BodyKind::none;
    out.length = -1;
    if (has_cl && !cl.empty()) return parse();
  } else if ((in.status >= 100 && in.status <= 199) || in.status == 204 || in.status == 304) {
    out.kind = BodyKind::none;
    out.length = 0;
  } else if (out.chunked) {
    out.kind = BodyKind::chunked;
    out.length = -1;
  } else if (has_cl && !cl.empty()) {
    if (FramingError e = parse()) return e;
    out.kind = out.length == 0 ? BodyKind::none : BodyKind::length;
  } else {
    h.erase(kCLName);
    out.kind = BodyKind::until_close;
    out.length = -1;
    out.close = true;
  }
  return {};
}

}  // namespace

bool is_framing_name(std::string_view n) { return n == kTE || n == kTrailer || n == kCL; }

bool parse_content_length(std::string_view v, Side side, std::int64_t& out) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || (side == Side::answer && v[0] == '-'))) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  if (side == Side::request && v.size() > 19) return false;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto d = static_cast<std::uint64_t>(static_cast<unsigned char>(v[i]) - '0');
    if (d > 9) return false;
    // Nineteen digits always fit into 64 bits; only a longer number can
    // overflow.
    if (i >= 19 && n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (neg) {
    if (n != 0) return false;
    out = 0;
    return true;
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = static_cast<std::int64_t>(n);
  return true;
}

FramingError derive_framing(HeaderMap& h, const FramingInput& in, MessageFraming& out, HeaderMap& trailer) {
  out = {};
  const Side side = in.side;
  // Noted before anything is erased, as the close rule needs to know what the head originally
  // carried.
  const bool has_cl = h.has(kCLName);
  if (h.has(kTEName)) {
    std::string first(h.get(kTEName));
    h.erase(kTEName);
    // A request that says both could be framed by either: whatever we make
    // of it, no later request is read from its connection.
    if (side == Side::request && has_cl) out.close = true;
    // When codings do not apply, the field is still removed but its value is not read, and the
    // length rules decide.
    if (in.codings_apply) {
      if (FramingError e = read_codings(first, side, out.chunked)) return e;
      if (out.chunked) h.erase(kCLName);
    }
  }
  if (side == Side::request) {
    if (out.chunked) {
      if (in.head) {
        // A HEAD request has no body whatever it declares; what follows the
        // head is the next request.
        out.chunked = false;
        // Content-Length is already erased here, so the length is set directly. Clearing the mark
        // above also skips the trailer step below.
        out.length = 0;
      } else {
        out.kind = BodyKind::chunked;
        out.length = -1;
      }
    } else if (FramingError e = request_length(h, in, out)) {
      return e;
    }
  } else if (FramingError e = answer_length(h, in, out)) {
    return e;
  }
  // Answers to HEAD or with status 204 keep the chunked mark although their kind is none, so their
  // Trailer entry is read and removed too.
  if (out.chunked && h.has(kTrailerName))
    if (FramingError e = declare_trailers(h, side, trailer)) return e;
  return {};
}

}  // namespace ug::http
