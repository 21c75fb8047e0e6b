#pragma once
// Reading a request head into an IncomingRequest: the request line, the
// request target, the header block, the fields derived from them and the
// body framing, then the checks the connection runs once it has ruled out an
// oversized head. A head the buffered bytes settle is parsed from them as
// bytes, with no reader; the head scanner says where it ends.
// Part of front/: uses core's reader and http/ (head scanner, header block,
// framing, URL); the connection, its tests and the fuzz targets use it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffered_reader.hpp"
#include "core/io.hpp"
#include "front/request.hpp"
#include "http/head_scanner.hpp"

namespace ug::front {

// Why a head was refused; the connection turns each kind into its fixed
// answer (or none).
enum class RefusalKind {
  none,
  read_failed,     // the stream ended before the first byte, or a socket read failed: no answer
  bad_request,     // plain "400 Bad Request"
  named,           // "400 Bad Request: <text>" in the status line and the body
  unsupported_te,  // 501 "Unsupported transfer encoding"
};

struct Refusal {
  RefusalKind kind = RefusalKind::none;
  std::string text;
  explicit operator bool() const { return kind != RefusalKind::none; }
};

// What one pass over the header fields found, so later steps need no
// further lookups for names that are absent.
struct HeadFacts {
  std::size_t hosts = 0;   // Host lines
  bool host_ok = true;     // the single Host value has host characters only
  int bad_field = 0;       // first invalid field: 1 a name, 2 a value
  bool has_pragma = false, has_cache_control = false, has_connection = false;
  bool has_te = false, has_cl = false, has_trailer = false, has_expect = false;
};

// How the body of an accepted head is framed, and the facts behind it.
struct BodyFraming {
  bool chunked = false;
  std::int64_t length = 0;  // bytes of a declared-length body; 0 for none
  // The head carried both Transfer-Encoding and Content-Length: it is served,
  // but its connection closes after the answer and no later request is read
  // from it (a front proxy may have framed it by the length and put the
  // start of another request into what we read as its body).
  bool close_after = false;
  HeadFacts facts;
};

// Reads and derives one request head (request line, target, header block,
// host value, Pragma rule, close flag, body framing). Fields of `req` are
// overwritten; req.header is cleared first. Socket failures and an end of
// stream before the first byte come back as read_failed; the end of stream
// inside a head as bad_request ("unexpected EOF").
awaitable<Refusal> read_request_head(BufferedReader& in, IncomingRequest& req, BodyFraming& framing);
// Its first step, without a coroutine: when the buffered bytes settle the
// head (whole, or up to the line that refuses it), parses it from them
// into `out` as read_request_head would and returns true; otherwise
// returns false, having consumed nothing, and read_request_head reads it.
bool take_buffered_request_head(BufferedReader& in, IncomingRequest& req, BodyFraming& framing, Refusal& out);

// True when read_request_head, started on just these buffered bytes, would
// have to wait for more before it could accept or refuse the head: no empty
// line ends the head yet, and nothing buffered so far already refuses it (a
// bad request line, a header block that begins with a blank, a field
// without a colon that no line can continue any more). False too once the
// bytes fill the read buffer. While it holds, a connection can wait for
// more bytes without starting the parser (and without the memory a parse
// in progress holds).
bool head_needs_more(std::string_view buffered);

// The same kept across the reads of one head: each call looks only at the
// bytes that came since the last one. `buffered` is every byte of the head
// so far, those of earlier calls unchanged in front.
class HeadWait {
 public:
  bool needs_more(std::string_view buffered);
  // Starts over on the next head.
  void reset() {
    scan_.reset();
    line_ = Line::unseen;
  }

 private:
  enum class Line : std::uint8_t { unseen, good, bad };
  http::HeadScanner scan_;
  Line line_ = Line::unseen;  // what the request line said, once it was whole
};

// The checks after the head has been read: protocol version, Host lines,
// header names and values; then removes "Host" from the header map and marks
// the connection preface request.
Refusal check_request_head(IncomingRequest& req, const BodyFraming& framing);

// The same head parser over bytes held in memory, as read_request_head
// would read a stream of just these bytes (a head that does not end there
// is one whose stream ended), with no reader and no event loop. Runs the
// checks too.
Refusal parse_request_head(std::string_view head, IncomingRequest& req, BodyFraming& framing);

// Pieces, exposed for unit tests.
Refusal parse_request_line(std::string_view line, IncomingRequest& req);
Refusal derive_request_fields(IncomingRequest& req, BodyFraming& framing);
// Strictly "+"? digits, fitting a signed 64-bit number; -1 when not one.
std::int64_t parse_content_length(std::string_view v);

}  // namespace ug::front
