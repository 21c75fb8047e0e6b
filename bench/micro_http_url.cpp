// Cost of reading a request target and writing it back out, per request.
#include <benchmark/benchmark.h>

#include "http/url.hpp"

namespace {

// Three measurements: parsing a plain target with a query, parsing one with percent escapes, and
// building the text again from a parsed URL.
void BM_ParseOriginForm(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ug::http::parse_request_target("/api/v1/items/12345?fields=name,price&sort=asc", false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseOriginForm);

// The path holds an escaped slash, which is data and not a separator, next to a two-byte UTF-8
// letter and a space.
void BM_ParseEscapedPath(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ug::http::parse_request_target("/files/a%2Fb/caf%c3%a9%20menu.txt", false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseEscapedPath);

void BM_RequestUri(benchmark::State& state) {
  auto [u, err] = ug::http::parse_request_target("/files/a%2Fb/caf%c3%a9%20menu.txt?x=1", false);
  for (auto _ : state) {
    std::string s = u.request_uri();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RequestUri);

}  // namespace
