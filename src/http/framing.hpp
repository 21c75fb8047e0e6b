#pragma once
// Body framing of a message head, for both sides of the proxy: how
// Transfer-Encoding, Content-Length and Trailer are read from a parsed head
// and what they make of the body. The client's requests and the upstream's
// answers follow the same rules with a few differences, which `Side`
// selects:
//
//                        request                     answer
//  unknown coding        501, the whole first value  error, the piece
//  "chunked" twice       "...encodings: " + value    "...encodings " + "chunked,chunked"
//  Content-Length sign   "+" only, at most 19 chars  "+" or "-" ("-0" is 0)
//  HEAD                  chunked ignored; only "0"   length read if present
//  status 1xx, 204, 304  -                           no body
//  no length             empty body                  body runs until close
//  bad length / key      "bad ...: " + value         "bad ... " + value
//  "Trailer" entry       kept                        removed
//  both TE and CL        connection closes after it  -
//
// May touch: nothing but the header maps it reads; core's quoting for error
// texts. Used by the front parser, the response writer and the upstream message
// code.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header_map.hpp"

namespace ug::http {

enum class Side { request, answer };

// How a body is delimited.
enum class BodyKind { none, length, chunked, until_close };

struct FramingInput {
  Side side = Side::request;
  bool codings_apply = true;  // protocol 1.1 or later: Transfer-Encoding is read
  bool head = false;          // the method (of the request, or the one answered) is HEAD
  int status = 0;             // answers: the status code
};

struct MessageFraming {
  BodyKind kind = BodyKind::none;
  // The declared length; -1 when not declared (a chunked body, a body
  // running until close, an answer to HEAD without Content-Length); 0 for a
  // request without body.
  std::int64_t length = 0;
  // The message's coding is chunked (an answer to HEAD keeps the mark; a
  // HEAD request drops it).
  bool chunked = false;
  // The connection can carry no further message after this one: an answer
  // running until close, or a request that carried both Transfer-Encoding
  // and Content-Length (a front proxy may have framed it by the length).
  bool close = false;
};

enum class FramingFault { none, unsupported_coding, bad };
struct FramingError {
  FramingFault fault = FramingFault::none;
  std::string text;
  explicit operator bool() const { return fault != FramingFault::none; }
};

// Derives the framing of a parsed head, in place: Transfer-Encoding entries
// are removed (and Content-Length ones when the body is chunked), several
// equal Content-Length values become one, an answer's absent length removes
// an empty Content-Length entry and its "Trailer" entry goes once read. For
// a chunked body whose head has a "Trailer" entry, the names it declares are
// put into `trailer` (requests: declared into it; answers: it is replaced).
FramingError derive_framing(HeaderMap& h, const FramingInput& in, MessageFraming& out, HeaderMap& trailer);

// A Content-Length value (already trimmed) by the side's rule; false when
// it is not one.
bool parse_content_length(std::string_view v, Side side, std::int64_t& out);

// Calls f(name) for every name a Trailer value declares: cut at ",", each
// piece trimmed of blanks, tabs, CR and LF, empty pieces skipped, the name
// in canonical form. f returns false to stop; so does this then.
template <class F>
bool for_each_declared_trailer(const HeaderMap::Values& values, F&& f);

// The names no Trailer may declare on either side when reading a head.
bool is_framing_name(std::string_view canonical);

}  // namespace ug::http

#include "http/list.hpp"

template <class F>
bool ug::http::for_each_declared_trailer(const HeaderMap::Values& values, F&& f) {
  for (std::string_view v : values)
    for (std::string_view piece : list_elements(v, trim_space)) {
      if (piece.empty()) continue;
      if (!f(canonical_key(piece))) return false;
    }
  return true;
}
