// Fuzz target: an upstream's byte stream through the answer head reader and
// the body readers the upstream client puts behind it (declared length,
// chunks with trailers, until close, gzip decoding), one answer after the
// other as a kept-alive connection reads them. Every answer is read or
// fails with an error; nothing may crash, hang or leak. A line of the head
// that begins with CR is a field whose name keeps the CR, and what a writer
// puts on the wire of the fields and trailers read never holds a name that
// is no token.
//
// Input: the first byte shapes the reads (see Shape); its bit 0x40 makes
// the request a HEAD, bit 0x80 withholds the compression offer. The rest is
// the stream.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffered_reader.hpp"
#include "core/quote.hpp"
#include "fuzz_support.hpp"
#include "http/chunked.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"
#include "upstream/gzip_body.hpp"
#include "upstream/message.hpp"
#include "upstream/response.hpp"

namespace {

using ug::upstream::BodyKind;
using ug::upstream::Response;

constexpr int kMaxInterim = 5;
// Decoded bytes read from one gzip body at most.
constexpr std::size_t kMaxDecoded = 1 << 20;

// The names of the lines of the stream's first header block (after the
// status line) that begin with CR and have a colon: each is a field of that
// name, CR included, never one named after the CR (a Transfer-Encoding or
// Content-Length that would frame the answer). A line of nothing but CRs,
// blanks and tabs is refused as having no colon.
std::vector<std::string_view> cr_led_names(std::string_view stream) {
  std::vector<std::string_view> out;
  std::size_t pos = stream.find('\n');  // the status line
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 1, lf = stream.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = stream.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (line.front() == '\r' && colon != std::string_view::npos &&
        line.find_first_not_of("\r \t") != std::string_view::npos)
      out.push_back(line.substr(0, colon));
    pos = lf;
  }
  return out;
}

// What a client would get of a map: the lines of a head written for it.
void check_relayed(const ug::http::HeaderMap& h) {
  std::string lines;
  ug::http::append_token_header_lines(lines, h, [](std::string_view) { return false; });
  ugfuzz::check_written_lines(lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const ugfuzz::Shape shape(data[0]);
  const std::string_view method = (data[0] & 0x40) ? "HEAD" : "GET";
  const bool offer_gzip = (data[0] & 0x80) == 0 && method != "HEAD";
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_reads = 8 * stream.size() + 64;

  ugfuzz::run([&]() -> ug::awaitable<void> {
    ugfuzz::PieceSource src(stream, shape);
    ug::BufferedReader in(src);
    for (int k = 0; k < 16; ++k) {
      Response r;
      BodyKind kind = BodyKind::none;
      int interim = 0;
      ug::Error err;
      while (true) {
        in.set_allowance(1 << 20);
        err = co_await ug::upstream::read_answer_head(in, r, method, kind);
        in.clear_allowance();
        if (k == 0 && interim == 0 && !err)
          for (std::string_view name : cr_led_names(stream))
            if (!r.header.has(name)) ugfuzz::fail("a line that begins with CR lost its CR", ug::quote(name));
        if (err || r.status < 100 || r.status > 199 || r.status == 101 || ++interim > kMaxInterim) break;
        r = Response{};
      }
      if (err) {
        UGFUZZ_CHECK(!err.text.empty() || err.is_eof(), "an answer failed without a text");
        co_return;
      }
      UGFUZZ_CHECK(r.status >= 0 && r.status <= 999, "a status outside three digits");
      UGFUZZ_CHECK(!r.header.has("Transfer-Encoding"), "Transfer-Encoding left in the header map");
      UGFUZZ_CHECK(!r.chunked || !r.header.has("Content-Length"), "Content-Length left beside chunks");
      check_relayed(r.header);
      if (r.status == 101 || interim > kMaxInterim) co_return;

      std::unique_ptr<ug::Reader> body;
      std::unique_ptr<ug::http::ChunkedReader> chunks;
      switch (kind) {
        case BodyKind::none:
          break;
        case BodyKind::length:
          UGFUZZ_CHECK(r.content_length > 0, "a declared-length body of no bytes");
          body = std::make_unique<ugfuzz::LengthReader>(in, static_cast<std::uint64_t>(r.content_length));
          break;
        case BodyKind::chunked:
          chunks = std::make_unique<ug::http::ChunkedReader>(in, &r.trailer);
          body = std::make_unique<ugfuzz::Borrowed>(*chunks);
          break;
        case BodyKind::until_close:
          UGFUZZ_CHECK(r.close, "a body running to the close without the close flag");
          body = std::make_unique<ugfuzz::Borrowed>(in);
          break;
      }
      if (!body) {
        if (r.close) co_return;
        continue;
      }
      if (offer_gzip && ug::http::equal_fold(r.header.get("Content-Encoding"), "gzip")) {
        bool ended = false;
        ug::upstream::GzipReader gz(std::move(body), [&ended]() -> ug::awaitable<void> {
          ended = true;
          co_return;
        });
        ugfuzz::Drained d = co_await ugfuzz::drain(gz, std::max<std::size_t>(shape.body_buf, 64),
                                                   max_reads + (kMaxDecoded / 64) + 64, kMaxDecoded);
        if (d.cut) co_return;
        UGFUZZ_CHECK(ended == d.last.end, "the decoded end reported apart from on_end");
        if (d.last.err) co_return;
      } else {
        ugfuzz::Drained d = co_await ugfuzz::drain(*body, shape.body_buf, max_reads);
        if (d.last.err) co_return;
        if (kind == BodyKind::length)
          UGFUZZ_CHECK(d.data.size() == static_cast<std::size_t>(r.content_length), "a body of the wrong length");
      }
      if (chunks) UGFUZZ_CHECK(chunks->done(), "a chunked body ended before its last chunk");
      check_relayed(r.trailer);
      if (r.close || kind == BodyKind::until_close) co_return;
    }
  });
  return 0;
}
