// Fuzz target: the head scanner, alone and against the parsers that use it.
//  - Fed in parts (each call with every byte so far, resuming where it
//    stopped), it says what one look at all the bytes says; before that it
//    says "more" and nothing else, and once settled it stays settled.
//  - "complete at N" and "refused" agree with the header-block reader over a
//    stream of the same bytes: the same fields, the same error text, and a
//    complete block ends where the reader stops.
//  - The request head parsed from bytes in memory agrees with the streaming
//    parser in what it accepts, refuses and why.
//
// Input: the first byte shapes the reads (see Shape) and the cuts of the
// scanner's parts; the rest is a head (a request head, and a header block).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffered_reader.hpp"
#include "front/request.hpp"
#include "front/request_parser.hpp"
#include "fuzz_support.hpp"
#include "http/head_scanner.hpp"
#include "http/header_block.hpp"
#include "http/header_map.hpp"

namespace {

using ug::http::HeadScanner;

void expect(bool ok, const char* what, std::string_view bytes) {
  if (!ok) ugfuzz::fail(what, bytes);
}

bool same(const HeadScanner::Result& a, const HeadScanner::Result& b) {
  return a.verdict == b.verdict && a.fault == b.fault && a.at == b.at;
}

std::string fields_of(const ug::http::HeaderMap& h) {
  std::string s;
  for (const auto& f : h) {
    s.append(f.name).push_back('=');
    for (std::string_view v : f.values) s.append(v).push_back('|');
    s.push_back('\n');
  }
  return s;
}

void check_parts(std::string_view bytes, HeadScanner::Start start, const ugfuzz::Shape& shape) {
  HeadScanner whole(start);
  const HeadScanner::Result want = whole.scan(bytes);
  HeadScanner parts(start);
  HeadScanner::Result got;
  bool settled = false;
  std::size_t n = 0, k = 0;
  while (true) {
    got = parts.scan(bytes.substr(0, n));
    if (settled) expect(same(got, want), "a settled head came undone", bytes);
    if (got.verdict != HeadScanner::Verdict::more) {
      expect(same(got, want), "in parts the scanner settles otherwise", bytes);
      settled = true;
    } else {
      UGFUZZ_CHECK(got.at == 0 && got.fault == HeadScanner::Fault::none);
    }
    if (n == bytes.size()) break;
    std::size_t step = shape.mode == 1 ? 1 : shape.mode == 2 ? 7 : 1 + (k++ * 37u) % 300u;
    if (shape.mode == 0) step = bytes.size() / 2 + 1;
    n = std::min(bytes.size(), n + step);
  }
  expect(same(got, want), "in parts the scanner ends otherwise", bytes);
  UGFUZZ_CHECK(parts.start_line_end() == whole.start_line_end());
  UGFUZZ_CHECK(parts.continued() == whole.continued());
}

// True when the scanner refuses the head only on the first byte of a line
// that never ends: the reader, which waits for that line when it came in a
// later piece, then meets the end of the stream first ("unexpected EOF").
bool refused_by_unended_line(std::string_view bytes, HeadScanner::Start start, const HeadScanner::Result& r) {
  if (r.verdict != HeadScanner::Verdict::refused) return false;
  const std::size_t last = bytes.rfind('\n');
  HeadScanner cut(start);
  return cut.scan(bytes.substr(0, last == std::string_view::npos ? 0 : last + 1)).verdict ==
         HeadScanner::Verdict::more;
}

// The block in memory and the block read from a stream of the same bytes.
void check_block(std::string_view bytes, const ugfuzz::Shape& shape) {
  ug::http::HeaderMap mem;
  std::size_t used = 0;
  const ug::Error mem_err = ug::http::parse_header_block(bytes, mem, &used);
  HeadScanner scan(HeadScanner::Start::none);
  const HeadScanner::Result r = scan.scan(bytes);
  ugfuzz::run([&]() -> ug::awaitable<void> {
    ugfuzz::PieceSource src(bytes, shape);
    ug::BufferedReader in(src);
    ug::http::HeaderMap streamed;
    const ug::Error err = co_await ug::http::read_header_block(in, streamed);
    if (err.text == "unexpected EOF" && refused_by_unended_line(bytes, HeadScanner::Start::none, r)) co_return;
    expect(err.text == mem_err.text, "the block in memory fails otherwise", bytes);
    // What a stream that ends inside the block left in the map depends on
    // its pieces; everything else must be the same.
    if (err.text != "unexpected EOF")
      expect(fields_of(streamed) == fields_of(mem), "the block in memory holds other fields", bytes);
    // A complete block is one the reader reads to its end, and no further.
    expect((r.verdict == HeadScanner::Verdict::complete) == !err, "complete and the reader disagree", bytes);
    if (!err) {
      ugfuzz::Drained rest = co_await ugfuzz::drain(in, 4096, 1u << 20);
      expect(used == r.at && rest.data == bytes.substr(used), "the block ends elsewhere", bytes);
    }
  });
}

std::string describe(const ug::front::Refusal& out, const ug::front::IncomingRequest& r) {
  std::string s = std::to_string(static_cast<int>(out.kind)) + " " + out.text + "\n" + r.method + " " +
                  r.request_target + " " + r.proto + " " + r.host + " " + std::to_string(r.content_length) +
                  (r.chunked ? " chunked" : "") + (r.close ? " close" : "") + "\n";
  if (!out) s += fields_of(r.header);
  return s;
}

// The request head in memory and the request head read from a stream.
void check_request(std::string_view bytes, const ugfuzz::Shape& shape) {
  ug::front::IncomingRequest req;
  ug::front::BodyFraming framing;
  const ug::front::Refusal mem = ug::front::parse_request_head(bytes, req, framing);
  const std::string want = describe(mem, req);
  HeadScanner scan;
  const HeadScanner::Result scan_result = scan.scan(bytes);
  ugfuzz::run([&]() -> ug::awaitable<void> {
    ugfuzz::PieceSource src(bytes, shape);
    ug::BufferedReader in(src);
    ug::front::IncomingRequest sreq;
    ug::front::BodyFraming sframing;
    ug::front::Refusal out = co_await ug::front::read_request_head(in, sreq, sframing);
    if (!out) out = ug::front::check_request_head(sreq, sframing);
    if (out.text == "unexpected EOF" && refused_by_unended_line(bytes, HeadScanner::Start::line, scan_result)) {
      expect(out.kind == mem.kind, "the head in memory is refused otherwise", bytes);
      co_return;
    }
    expect(describe(out, sreq) == want, "the head in memory parses otherwise", bytes);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const ugfuzz::Shape shape(data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_parts(bytes, HeadScanner::Start::line, shape);
  check_parts(bytes, HeadScanner::Start::none, shape);
  check_block(bytes, shape);
  check_request(bytes, shape);
  return 0;
}
