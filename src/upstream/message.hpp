#pragma once
// The upstream message format: what goes on the wire for an outgoing
// request, and how an answer head is read and its body framing decided.
// Pure functions over the request and byte views; the exchange feeds them.
//
// May use: core (the read buffer), http (head scanner, fields, framing, URLs,
// chunks) and libidn2. Used by the exchange; no sockets, no state.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffered_reader.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "http/framing.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"

namespace ug::upstream {

// The product text sent as User-Agent when the request has no such entry.
inline constexpr std::string_view kDefaultUserAgent = "udsgate/1.0";

// Whether the client adds "Accept-Encoding: gzip" (and later decodes a gzip
// answer): no Accept-Encoding and no Range of the client's own, not HEAD.
bool offer_compression(const Request& r);

// The Host line's value: the client's Host (or the target's host) cut at a
// blank or "/", non-ASCII host names in their ASCII form, IPv6 hosts
// bracketed and without zone.
std::string host_value(const Request& r);

// How the request body is framed on the wire.
enum class Framing { none, length, chunked };
Framing request_framing(const Request& r);

// Appends the whole request head, ending with the empty line.
void append_request_head(std::string& out, const Request& r, bool offer_gzip);

// What the exchange takes from the request, read in one pass with its head
// (the one place the exchange reads the request's header fields).
struct RequestPlan {
  Framing framing = Framing::none;
  bool offer_gzip = false;      // "Accept-Encoding: gzip" added; a gzip answer is decoded
  bool wants_continue = false;  // the body is held back for "100 Continue"
  std::string last_chunk;       // a chunked body's end: the last chunk and the trailer
};
// Appends the whole request head to `out` and says how the exchange goes on.
RequestPlan plan_request(const Request& r, std::string& out);

// How the answer body is delimited.
using BodyKind = http::BodyKind;

// Status line (without LF; a CR before it is dropped) into status, text,
// proto and version. Errors: "malformed HTTP response %q", "malformed HTTP
// status code %q", "malformed HTTP version %q".
Error parse_status_line(std::string_view line, Response& r);

// The rules applied after the header block: Pragma, close flag, transfer
// codings, Content-Length, body length, trailer declaration.
Error finish_answer_head(Response& r, std::string_view method, BodyKind& kind);

// Reads one answer head: the status line, the header block, then
// finish_answer_head. End of stream before the first byte is Error::eof().
awaitable<Error> read_answer_head(BufferedReader& in, Response& r, std::string_view method, BodyKind& kind);

// Reading the final answer head: its limits and hook, and what it found
// besides an error.
struct FinalHeadRead {
  std::size_t max_bytes = 0;             // each head, as the read buffer's allowance
  int max_interim = 0;                   // interim answers read past at most
  void (*on_continue)(void*) = nullptr;  // called with ctx when a 100 comes
  void* ctx = nullptr;
  BodyKind kind = BodyKind::none;
  bool too_large = false;         // a head outgrew max_bytes
  bool too_many_interim = false;  // the error is "too many 1xx informational responses"
};
// Reads answer heads like read_answer_head until the final one: interim
// answers (1xx but a protocol switch) are read past and dropped.
awaitable<Error> read_final_head(BufferedReader& in, Response& r, std::string_view method, FinalHeadRead& h);

}  // namespace ug::upstream
