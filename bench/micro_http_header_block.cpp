// Cost of reading a typical browser request head and of the header-map work
// around it, with the bytes already in memory (as they are after one socket
// read), so only parsing and map building are measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "core/buffered_reader.hpp"
#include "http/chunked.hpp"
#include "http/header_block.hpp"
#include "http/header_map.hpp"
#include "http/header_writers.hpp"

namespace {

// Fixed messages held in memory are parsed by coroutines that run to their end on a private loop,
// which gives the cost of header blocks, whole heads and chunked bodies. Each pass rewinds the
// source and puts a new BufferedReader on it, in that order, so no position or buffered byte
// carries over from the pass before. The map measurements (copy, lookups, writing out) start from
// a map that the parser itself built once, outside the timed loop. A generated head of very many
// short names shows how adding to the map scales.
const std::string kRequestLine = "GET /static/app/main.css?v=20240101 HTTP/1.1\r\n";
const std::string kBlock =
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: https://www.example.com/products/catalogue/index.html\r\n"
    "Cookie: session=7f3a9c2e1b4d5f6a8b9c0d1e2f3a4b5c; theme=dark; lang=en-US; consent=yes\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
    "\r\n";

// Hands out one fixed message per reset, in one read, like a socket would.
class MemorySource final : public ug::Reader {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  void reset() { off_ = 0; }
  // The end flag comes together with the last bytes, not in a separate empty read: 100 bytes read
  // through a 64-byte buf give 64 without the flag, then 36 with it. Until the next reset, further
  // calls return 0 bytes and the flag.
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), bytes_.size() - off_);
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    co_return ug::ReadResult{n, off_ == bytes_.size(), {}};
  }

 private:
  std::string bytes_;
  std::size_t off_ = 0;
};

// Body is a lambda whose captures live in the closure object, not in the coroutine's frame. Taking
// it by value keeps that object alive until run_for has returned, so the coroutine can use its
// captures throughout. The bodies passed in read from memory only and never wait for a timer or a
// socket.
template <class Body>
void run_in_coroutine(benchmark::State& state, Body body) {
  ug::Loop io;
  ug::spawn_call(io, body(state));
  io.run_for(std::chrono::milliseconds(0));
}

void BM_ReadHeaderBlock(benchmark::State& state) {
  run_in_coroutine(state, [](benchmark::State& st) -> ug::awaitable<void> {
    MemorySource src(kBlock);
    for (auto _ : st) {
      src.reset();
      ug::BufferedReader br(src);
      ug::http::HeaderMap h;
      ug::Error err = co_await ug::http::read_header_block(br, h);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(h);
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock.size()));
}
BENCHMARK(BM_ReadHeaderBlock);

// The front server's way: one request map per connection, cleared (keeping
// its memory) before each head.
void BM_ReadHeaderBlockReusedMap(benchmark::State& state) {
  run_in_coroutine(state, [](benchmark::State& st) -> ug::awaitable<void> {
    MemorySource src(kBlock);
    ug::http::HeaderMap h;
    for (auto _ : st) {
      src.reset();
      ug::BufferedReader br(src);
      h.clear();
      ug::Error err = co_await ug::http::read_header_block(br, h);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(h);
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock.size()));
}
BENCHMARK(BM_ReadHeaderBlockReusedMap);

void BM_ReadRequestHead(benchmark::State& state) {
  run_in_coroutine(state, [](benchmark::State& st) -> ug::awaitable<void> {
    MemorySource src(kRequestLine + kBlock);
    for (auto _ : st) {
      src.reset();
      ug::BufferedReader br(src);
      auto line = co_await br.read_line();
      benchmark::DoNotOptimize(line);
      ug::http::HeaderMap h;
      ug::Error err = co_await ug::http::read_header_block(br, h);
      benchmark::DoNotOptimize(err);
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kRequestLine.size() + kBlock.size())));
}
BENCHMARK(BM_ReadRequestHead);

// The map is filled through a reference while run_for drives the coroutine, so the return must
// come after it. One pass needs no reset of the source.
ug::http::HeaderMap typical_map() {
  ug::Loop io;
  ug::http::HeaderMap h;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        MemorySource src(kBlock);
        ug::BufferedReader br(src);
        co_await ug::http::read_header_block(br, h);
      });
  io.run_for(std::chrono::milliseconds(0));
  return h;
}

void BM_HeaderMapCopy(benchmark::State& state) {
  const ug::http::HeaderMap h = typical_map();
  for (auto _ : state) {
    ug::http::HeaderMap copy = h;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_HeaderMapCopy);

// Mostly misses, as for a plain GET: of the names asked for, only Host and Connection are in the
// block, and Connection holds keep-alive, so the search for close has to go through the value and
// fail.
void BM_HeaderMapLookups(benchmark::State& state) {
  const ug::http::HeaderMap h = typical_map();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.get("host"));
    benchmark::DoNotOptimize(h.has("Transfer-Encoding"));
    benchmark::DoNotOptimize(h.has("Content-Length"));
    benchmark::DoNotOptimize(ug::http::list_has_token(h, "Connection", "close"));
    benchmark::DoNotOptimize(h.get("Expect"));
  }
}
BENCHMARK(BM_HeaderMapLookups);

void BM_AppendHeaderLines(benchmark::State& state) {
  const ug::http::HeaderMap h = typical_map();
  std::string out;
  // Reserved once, outside the loop; clear keeps the capacity, so passes measure the writing of
  // the lines and not the growth of the string.
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    ug::http::append_header_lines(out, h);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendHeaderLines);

// The worst head the front server's read limit lets in: 1 MiB of the
// shortest possible lines, every one a new name ("ab:" LF, then three and
// four characters once the shorter names are used up), about 198,000 names.
// Adding must stay constant time per name for this to be cheap.
std::string most_names_head(std::size_t bytes) {
  const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
  std::string head;
  head.reserve(bytes + 8);
  for (std::size_t len = 1; head.size() < bytes; ++len) {
    // The digits are indexes into chars and count like an odometer with the first place fastest,
    // so no name comes twice. For two characters the order is aa, ba, and so on to ~a, then ab.
    std::vector<std::size_t> digit(len, 0);
    while (head.size() + len + 2 <= bytes) {
      for (std::size_t d : digit) head.push_back(chars[d]);
      head.append(":\n");
      // Adds one with carry: a place that reaches 51 goes back to 0 and the next one moves on. If
      // the carry runs past the last place, k equals len and all names of this length have been
      // written.
      std::size_t k = 0;
      while (k < len && ++digit[k] == chars.size()) digit[k++] = 0;
      if (k == len) break;  // every name of this length used
    }
    // Stops when a name one character longer, with its colon and line feed, no longer fits. For 1
    // MiB the four-character names leave 4 bytes over; without this test the outer loop would go
    // on for ever, since head could not grow to bytes.
    if (head.size() + len + 3 > bytes) break;
  }
  head.append("\n");
  return head;
}

void BM_MostNamesHead1MiB(benchmark::State& state) {
  const std::string head = most_names_head(1 << 20);
  std::size_t names = 0;
  run_in_coroutine(state, [&](benchmark::State& st) -> ug::awaitable<void> {
    MemorySource src(head);
    for (auto _ : st) {
      src.reset();
      ug::BufferedReader br(src);
      ug::http::HeaderMap h;
      ug::Error err = co_await ug::http::read_header_block(br, h);
      if (err) st.SkipWithError(err.text.c_str());
      // A certain miss in the full map, as the generated names have at most four characters.
      benchmark::DoNotOptimize(h.has("Content-Length"));
      names = h.size();
    }
  });
  state.counters["names"] = static_cast<double>(names);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_MostNamesHead1MiB)->Unit(benchmark::kMillisecond);

void BM_ChunkedDecode64k(benchmark::State& state) {
  // Sixteen chunks of 4096 bytes make 65536 bytes of content, the figure used for the throughput
  // below; size lines and line ends are not counted. The 32768-byte buffer means that a body takes
  // at least two reads.
  std::string body;
  for (int i = 0; i < 16; ++i) {
    ug::http::append_chunk_size_line(body, 4096);
    body.append(4096, 'd').append("\r\n");
  }
  body.append("0\r\n\r\n");
  run_in_coroutine(state, [&body](benchmark::State& st) -> ug::awaitable<void> {
    MemorySource src(body);
    std::string buf(32768, '\0');
    for (auto _ : st) {
      src.reset();
      ug::BufferedReader br(src);
      ug::http::ChunkedReader r(br, nullptr);
      while (true) {
        auto res = co_await r.read(std::span<char>(buf.data(), buf.size()));
        if (res.end || res.err) break;
      }
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}
BENCHMARK(BM_ChunkedDecode64k);

}  // namespace
