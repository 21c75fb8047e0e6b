// Request head parsing on a typical browser request: request line and ten
// header fields, about 600 bytes, already in the read buffer as it is when a
// request arrives in one segment.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>


#include "core/loop.hpp"
#include "core/buffered_reader.hpp"
#include "http/header_block.hpp"
#include "http/url.hpp"
#include "front/request_parser.hpp"

namespace {

// A source that copies this head straight into the reader's buffer feeds the first two
// measurements: the full head with its checks, and the header block after the request line. Both
// run as coroutines on a loop because the parsers are awaited, and the source never suspends, so
// no pass waits for input. Each pass makes a new BufferedReader, since bytes left in an old one
// would be parsed ahead of the next head. The third measurement parses the same target as a plain
// call, with no reader or loop.
const std::string kHead =
    "GET /static/app/main.3f9a1c.js?v=20240301 HTTP/1.1\r\n"
    "Host: intranet.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:124.0) Gecko/20100101 Firefox/124.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://intranet.example.com/dashboard/overview\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; lang=en; tz=Europe%2FBerlin\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-None-Match: \"5d8c72a5edda8d6a\"\r\n"
    "\r\n";

// Hands out the head again and again, as if every request arrived fresh.
class RepeatSource final : public ug::Reader {
 public:
  // Each call starts again at the first byte and never reports an end, so a whole head arrives
  // only if buf has room for it; a smaller buf would get the same opening bytes twice.
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), kHead.size());
    std::memcpy(buf.data(), kHead.data(), n);
    co_return ug::ReadResult{n, false, {}};
  }
};

void BM_ParseBrowserHead(benchmark::State& state) {
  ug::Loop io;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        RepeatSource src;
        ug::front::IncomingRequest req;
        ug::front::BodyFraming framing;
        for (auto _ : state) {
          ug::BufferedReader in(src);
          auto r = co_await ug::front::read_request_head(in, req, framing);
          // A true r means an error: the checks run only on a head that was read without one, and
          // a failure of either step reaches the skip below.
          if (!r) r = ug::front::check_request_head(req, framing);
          if (r) state.SkipWithError(r.text.c_str());
          benchmark::DoNotOptimize(req.header.size());
        }
      });
  io.run_for(std::chrono::milliseconds(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHead.size()));
  state.counters["head_bytes"] = static_cast<double>(kHead.size());
}
BENCHMARK(BM_ParseBrowserHead);

// The shares of the whole: the header block alone, and the target alone.
void BM_HeaderBlockOnly(benchmark::State& state) {
  ug::Loop io;
  const std::size_t line_end = kHead.find('\n') + 1;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        RepeatSource src;
        ug::http::HeaderMap h;
        for (auto _ : state) {
          ug::BufferedReader in(src);
          // The peek makes the reader fetch data before the discard drops the request line, 52
          // bytes with its line feed, so that the block parser starts at Host.
          co_await in.peek(line_end);
          in.discard(line_end);
          h.clear();
          auto e = co_await ug::http::read_header_block(in, h);
          if (e) state.SkipWithError(e.text.c_str());
          benchmark::DoNotOptimize(h.size());
        }
      });
  io.run_for(std::chrono::milliseconds(0));
}
BENCHMARK(BM_HeaderBlockOnly);

void BM_RequestTargetOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto p = ug::http::parse_request_target("/static/app/main.3f9a1c.js?v=20240301", false);
    benchmark::DoNotOptimize(p.url.path.size());
  }
}
BENCHMARK(BM_RequestTargetOnly);

}  // namespace
