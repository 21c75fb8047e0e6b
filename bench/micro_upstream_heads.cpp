// Writing a typical upstream request head and reading a typical answer head
// (8 header fields each): the per-exchange cost of the message format.
#include <benchmark/benchmark.h>

#include <cstring>


#include "core/loop.hpp"
#include "core/buffered_reader.hpp"
#include "upstream/message.hpp"

namespace {

using ug::upstream::Request;
using ug::upstream::Response;

Request typical_request() {
  Request r;
  r.method = "GET";
  r.target.scheme = "http";
  r.target.host = "127.0.0.1:8080";
  r.target.path = "/api/v1/items/42";
  r.target.raw_query = "expand=owner&limit=20";
  r.host = "service.local";
  r.header.add("Accept", "application/json");
  r.header.add("Accept-Language", "en-GB,en;q=0.9");
  r.header.add("Authorization", "Bearer abcdefghijklmnopqrstuvwxyz0123456789");
  r.header.add("Cache-Control", "no-cache");
  r.header.add("Cookie", "session=0123456789abcdef; theme=dark");
  r.header.add("User-Agent", "curl/7.88.1");
  r.header.add("X-Forwarded-Proto", "http");
  r.header.add("X-Request-Id", "7f3c9a52-5b1e-4c1b-9a7e-2f6d1c0b9e11");
  return r;
}

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 1234\r\n"
    "Date: Mon, 21 Dec 2026 09:00:00 GMT\r\n"
    "Cache-Control: private, max-age=0\r\n"
    "Etag: \"5f3c-1a2b3c4d\"\r\n"
    "Vary: Accept-Encoding\r\n"
    "X-Request-Id: 7f3c9a52-5b1e-4c1b-9a7e-2f6d1c0b9e11\r\n"
    "Server: upstream/1.0\r\n"
    "\r\n";

// Hands out one answer head per read, forever.
class Replay final : public ug::Reader {
 public:
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), kAnswer.size());
    std::memcpy(buf.data(), kAnswer.data(), n);
    co_return ug::ReadResult{n, false, {}};
  }
};

void BM_ExchangeOfHeads(benchmark::State& state) {
  Request req = typical_request();
  std::string wbuf;
  wbuf.reserve(4096);
  Replay src;
  ug::BufferedReader in(src);
  Response resp;
  ug::Loop io;
  bool failed = false;
  ug::spawn_call(
      io,
      [&]() -> ug::awaitable<void> {
        for (auto _ : state) {
          wbuf.clear();
          ug::upstream::append_request_head(wbuf, req, ug::upstream::offer_compression(req));
          benchmark::DoNotOptimize(wbuf.data());
          resp.header.clear();
          ug::upstream::BodyKind kind;
          ug::Error e = co_await ug::upstream::read_answer_head(in, resp, req.method, kind);
          if (e) failed = true;
          benchmark::DoNotOptimize(resp.status);
        }
      });
  io.run_for(std::chrono::milliseconds(0));
  if (failed) state.SkipWithError("answer head failed to parse");
  state.SetLabel("8+8 headers");
}
BENCHMARK(BM_ExchangeOfHeads);

void BM_WriteRequestHead(benchmark::State& state) {
  Request req = typical_request();
  std::string wbuf;
  wbuf.reserve(4096);
  for (auto _ : state) {
    wbuf.clear();
    ug::upstream::append_request_head(wbuf, req, true);
    benchmark::DoNotOptimize(wbuf.data());
  }
}
BENCHMARK(BM_WriteRequestHead);

}  // namespace
