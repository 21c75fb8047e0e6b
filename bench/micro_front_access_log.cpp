// The cost of the access log on a worker: formatting one combined-format
// line of a typical browser request, and recording it (format, copy into
// the thread's ring) while the writer thread moves the lines to /dev/null.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "front/access_log.hpp"

namespace {

using ug::front::AccessLog;
using ug::front::AccessRecord;

AccessRecord typical() {
  AccessRecord r;
  r.client = "@";
  r.method = "GET";
  r.target = "/static/app/main.3f9a1c.js?v=20240301";
  r.proto = "HTTP/1.1";
  r.status = 200;
  r.body_bytes = 48213;
  r.referer = "http://intranet.example.com/dashboard/overview";
  r.user_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:124.0) Gecko/20100101 Firefox/124.0";
  r.start = std::chrono::system_clock::now();
  r.duration = std::chrono::microseconds(3412);
  return r;
}

void BM_FormatLine(benchmark::State& state) {
  AccessRecord r = typical();
  ug::front::AccessTime t = ug::front::access_time(r.start);
  std::vector<char> buf(ug::front::kMaxAccessLine);
  for (auto _ : state) benchmark::DoNotOptimize(ug::front::format_access_line(r, t, buf));
}
BENCHMARK(BM_FormatLine);

void BM_Record(benchmark::State& state) {
  std::string err;
  // Room for a burst far beyond any worker's rate, so that lines are
  // recorded, not dropped, while the writer catches up.
  AccessLog::Settings s;
  s.buffer_bytes = 16 << 20;
  auto log = AccessLog::open("/dev/null", err, s);
  if (!log) {
    state.SkipWithError(err.c_str());
    return;
  }
  AccessRecord r = typical();
  for (auto _ : state) {
    r.start = std::chrono::system_clock::now();
    log->record(r);
  }
  state.counters["lost"] = static_cast<double>(log->lines_lost());
}
BENCHMARK(BM_Record);

}  // namespace
