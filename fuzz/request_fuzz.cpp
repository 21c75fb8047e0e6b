// Fuzz target: a client's byte stream through the request head parser, its
// checks, the body framing and the chunked decoder, one request after the
// other as a connection reads them. Every request is parsed or refused; a
// parsed request (with its body and trailers) is written out again and must
// parse back into the same request, and its fields, as they are written,
// name tokens only. A head with a line that begins with CR is refused. The
// check that lets a connection wait for more of a head without the parser
// must agree with the parser.
//
// Input: the first byte shapes the reads (see Shape; its bit 0x40 takes
// chunk data past the buffer, as the splicing relay does), the rest is the
// stream.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffered_reader.hpp"
#include "front/request.hpp"
#include "front/request_parser.hpp"
#include "fuzz_support.hpp"
#include "http/chunked.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"

namespace {

using ug::front::BodyFraming;
using ug::front::IncomingRequest;
using ug::front::Refusal;

struct Parsed {
  IncomingRequest req;
  BodyFraming framing;
  std::string body;
};

enum class Outcome { parsed, refused, body_failed };

// Reads a chunked body the way the splicing relay does when `raw` is set:
// chunk data the reader reports as raw_left() is taken from the source
// itself and handed back through took_raw(); the rest goes through read().
ug::awaitable<ugfuzz::Drained> drain_chunked(ug::http::ChunkedReader& body, ug::BufferedReader& in, std::size_t chunk,
                                             std::size_t max_reads, bool raw) {
  if (!raw) co_return co_await ugfuzz::drain(body, chunk, max_reads);
  ugfuzz::Drained d;
  std::string buf(chunk, '\0');
  for (std::size_t i = 0;; ++i) {
    UGFUZZ_CHECK(i < max_reads, "a chunked body made no progress");
    ug::ReadResult res;
    if (std::uint64_t left = body.raw_left()) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      ug::ReadResult got = co_await in.source().read(std::span<char>(buf.data(), want));
      UGFUZZ_CHECK(got.n <= want);
      res = body.took_raw(got.n);
      UGFUZZ_CHECK(res.n == got.n && (got.n > 0 || res.err), "took_raw lost bytes or an end");
      UGFUZZ_CHECK(body.raw_left() + got.n == left || res.err, "raw_left did not count down");
    } else {
      res = co_await body.read(std::span<char>(buf.data(), buf.size()));
      UGFUZZ_CHECK(res.n <= buf.size());
      UGFUZZ_CHECK(res.n > 0 || res.end || res.err, "an empty read without end or error");
    }
    d.data.append(buf.data(), res.n);
    if (res.end || res.err) {
      d.last = std::move(res);
      co_return d;
    }
  }
}

// One request from the reader: head, checks, body. `max_reads` bounds the
// body reads; `raw` reads chunk data past the buffer as the splicing relay
// does.
ug::awaitable<Outcome> read_one(ug::BufferedReader& in, Parsed& p, std::size_t chunk, std::size_t max_reads,
                                bool raw) {
  Refusal r = co_await ug::front::read_request_head(in, p.req, p.framing);
  if (!r) r = ug::front::check_request_head(p.req, p.framing);
  if (r) co_return Outcome::refused;
  UGFUZZ_CHECK(!p.req.chunked || p.req.content_length == -1, "a chunked request with a length");
  UGFUZZ_CHECK(p.req.content_length >= -1, "a negative body length");
  UGFUZZ_CHECK(!p.req.header.has("Host"), "Host left in the header map");
  UGFUZZ_CHECK(!p.req.header.has("Transfer-Encoding"), "Transfer-Encoding left in the header map");
  if (p.req.chunked) {
    ug::http::ChunkedReader body(in, &p.req.trailer);
    ugfuzz::Drained d = co_await drain_chunked(body, in, chunk, max_reads, raw);
    if (d.last.err) co_return Outcome::body_failed;
    UGFUZZ_CHECK(body.done(), "a chunked body ended before its last chunk");
    p.body = std::move(d.data);
  } else if (p.req.content_length > 0) {
    ugfuzz::LengthReader body(in, static_cast<std::uint64_t>(p.req.content_length));
    ugfuzz::Drained d = co_await ugfuzz::drain(body, chunk, max_reads);
    if (d.last.err) co_return Outcome::body_failed;
    UGFUZZ_CHECK(d.data.size() == static_cast<std::size_t>(p.req.content_length), "a body of the wrong length");
    p.body = std::move(d.data);
  }
  co_return Outcome::parsed;
}

// The request as a client would send it again: the request line as read, a
// Host line (empty when the target carries the host), the fields, the body
// framed as it was, the trailer fields after the last chunk.
std::string write_out(const Parsed& p) {
  const IncomingRequest& r = p.req;
  std::string out;
  out.append(r.method).append(" ").append(r.request_target).append(" ").append(r.proto).append("\r\n");
  out.append("Host: ").append(r.target.host.empty() ? r.host : std::string_view{}).append("\r\n");
  ug::http::append_header_lines(out, r.header);
  if (r.chunked) {
    out.append("Transfer-Encoding: chunked\r\n\r\n");
    if (!p.body.empty()) {
      ug::http::append_chunk_size_line(out, p.body.size());
      out.append(p.body).append(ug::http::kChunkDataEnd);
    }
    ug::http::append_last_chunk(out, &r.trailer);
  } else {
    out.append("\r\n").append(p.body);
  }
  return out;
}

// A map as text, names in byte order, every value quoted, names without
// values kept: equal texts mean equal maps.
std::string dump(const ug::http::HeaderMap& h) {
  std::string out;
  for (const auto& f : h.sorted()) {
    out.append(f.name).append(":");
    for (std::string_view v : f.values) out.append(" [").append(v).append("]");
    out.append("\n");
  }
  return out;
}

std::string describe(const Parsed& p) {
  const IncomingRequest& r = p.req;
  std::string out = r.method + " " + r.request_target + " " + r.proto + " major=" + std::to_string(r.proto_major) +
                    " minor=" + std::to_string(r.proto_minor) + "\nhost=[" + r.host +
                    "] length=" + std::to_string(r.content_length) + " chunked=" + std::to_string(r.chunked) +
                    " close=" + std::to_string(r.close) + " has_trailer=" + std::to_string(r.has_trailer) +
                    "\nheader:\n" + dump(r.header) + "trailer:\n" + dump(r.trailer) + "body=[" + p.body + "]";
  return out;
}

// Longest trailer section a written request may carry and still be read:
// the section has to fit into the read buffer, and writing can make it
// longer than it came ("a:b\n" goes out as "A: b\r\n").
constexpr std::size_t kMaxWrittenTrailer = ug::BufferedReader::kSize - 8;

void check_round_trip(const Parsed& first, const ugfuzz::Shape& shape, bool raw) {
  // An accepted request names tokens only, so the head written for the
  // upstream never holds a name that is none.
  std::string fields;
  ug::http::append_header_lines(fields, first.req.header);
  ugfuzz::check_written_lines(fields);
  std::string wire = write_out(first);
  if (first.req.chunked) {
    std::string section;
    ug::http::append_last_chunk(section, &first.req.trailer);
    if (section.size() > kMaxWrittenTrailer) return;
  }
  ugfuzz::run([&]() -> ug::awaitable<void> {
    ugfuzz::PieceSource src(wire, shape);
    ug::BufferedReader in(src);
    Parsed again;
    Outcome o = co_await read_one(in, again, shape.body_buf, 4 * wire.size() + 64, raw);
    if (o != Outcome::parsed) ugfuzz::fail("a written request does not parse again", wire);
    std::string a = describe(first), b = describe(again);
    if (a != b) ugfuzz::fail("a written request parses into a different one", a + "\n----\n" + b + "\n----wire\n" + wire);
    UGFUZZ_CHECK(in.buffered() == 0 && (co_await in.peek(1)).err.is_eof(), "bytes left after a written request");
  });
}

// All of `bytes` in one read, then the end; counts the reads.
class OnceSource final : public ug::Reader {
 public:
  explicit OnceSource(std::string_view b) : b_(b) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    ++reads;
    std::size_t n = std::min(buf.size(), b_.size());
    std::copy_n(b_.data(), n, buf.data());
    b_.remove_prefix(n);
    co_return ug::ReadResult{n, n == 0, {}};
  }
  int reads = 0;

 private:
  std::string_view b_;
};

// True when a line of the stream's first header block begins with CR: such
// a line is a field whose name begins with CR, no token, and the request
// must be refused, never read as the field named after the CR.
bool first_head_has_cr_led_line(std::string_view stream) {
  std::size_t pos = stream.find('\n');  // the request line
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1, lf = stream.find('\n', start);
    if (lf == std::string_view::npos) return false;  // the head never ends
    std::string_view line = stream.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;  // the end of the head
    if (line.front() == '\r') return true;
    pos = lf;
  }
  return false;
}

// Where the connection would wait for more of a head without starting the
// parser, the parser itself would have asked for more bytes too.
void check_head_wait(std::string_view bytes) {
  if (!ug::front::head_needs_more(bytes)) return;
  ugfuzz::run([&]() -> ug::awaitable<void> {
    OnceSource src(bytes);
    ug::BufferedReader in(src);
    Parsed p;
    (void)co_await ug::front::read_request_head(in, p.req, p.framing);
    if (src.reads < (bytes.empty() ? 1 : 2))
      ugfuzz::fail("the connection would wait for a head the parser settles", std::string(bytes));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const ugfuzz::Shape shape(data[0]);
  const bool raw = (data[0] & 0x40) != 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first head in parts: every cut in its first bytes, and all of what
  // fits into the read buffer.
  for (std::size_t n = 0; n <= std::min<std::size_t>(stream.size(), 256); ++n) check_head_wait(stream.substr(0, n));
  check_head_wait(stream.substr(0, ug::BufferedReader::kSize - 1));
  std::vector<Parsed> parsed;
  const bool cr_led = first_head_has_cr_led_line(stream);
  ugfuzz::run([&]() -> ug::awaitable<void> {
    ugfuzz::PieceSource src(stream, shape);
    ug::BufferedReader in(src);
    // A connection serves requests until one is refused, a body fails, or
    // the close flag is set.
    for (int k = 0; k < 16; ++k) {
      Parsed p;
      Outcome o = co_await read_one(in, p, shape.body_buf, 4 * stream.size() + 64, raw);
      if (k == 0 && cr_led && o != Outcome::refused)
        ugfuzz::fail("a head with a line that begins with CR was accepted", describe(p));
      if (o != Outcome::parsed) break;
      const bool preface = p.req.method == "PRI" && p.req.request_target == "*" && p.req.content_length == -1 &&
                           !p.req.chunked;
      if (preface) {
        UGFUZZ_CHECK(p.req.close, "the connection preface request without the close flag");
        break;
      }
      bool close = p.req.close;
      parsed.push_back(std::move(p));
      if (close) break;
    }
  });
  for (const Parsed& p : parsed) check_round_trip(p, shape, raw);
  return 0;
}
