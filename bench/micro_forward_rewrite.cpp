// Cost of turning a typical browser request into the outgoing request, and of
// cleaning a typical answer head, per request.
#include <benchmark/benchmark.h>

#include "forward/forwarder.hpp"
#include "forward/rewrite.hpp"

namespace {

using namespace ug;

front::IncomingRequest browser_request(Cancel& cancel) {
  front::IncomingRequest in;
  in.method = "GET";
  in.request_target = "/static/app.js?v=3";
  in.target = http::parse_request_target(in.request_target, false).url;
  in.host = "localhost";
  auto& h = in.header;
  h.add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  h.add("Accept", "*/*");
  h.add("Accept-Language", "en-US,en;q=0.5");
  h.add("Accept-Encoding", "gzip, deflate, br");
  h.add("Referer", "http://localhost/");
  h.add("Connection", "keep-alive");
  h.add("Cookie", "session=0123456789abcdef0123456789abcdef");
  h.add("Sec-Fetch-Dest", "script");
  h.add("Sec-Fetch-Mode", "no-cors");
  h.add("Sec-Fetch-Site", "same-origin");
  in.remote_addr = "@";
  in.cancel = &cancel;
  return in;
}

void BM_OutgoingRequest(benchmark::State& state) {
  upstream::Client client(upstream::Settings{});
  forward::Forwarder fwd(http::parse_url("http://127.0.0.1:8080").url, client);
  Cancel cancel;
  auto in = browser_request(cancel);
  const http::HeaderMap pristine = in.header;
  for (auto _ : state) {
    // As in serving: the client's map is lent to the outgoing request and
    // given back; refilling it into its kept storage stands for the parse.
    in.header = pristine;
    Cancel c;
    auto out = fwd.outgoing_request(in, c);
    benchmark::DoNotOptimize(out);
    std::swap(in.header, out.header);
  }
}
BENCHMARK(BM_OutgoingRequest);

void BM_AnswerCleanUp(benchmark::State& state) {
  http::HeaderMap answer;
  answer.add("Content-Type", "application/javascript");
  answer.add("Content-Length", "48213");
  answer.add("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
  answer.add("Etag", "\"5f2b-48213\"");
  answer.add("Cache-Control", "max-age=3600");
  answer.add("Connection", "keep-alive");
  answer.add("Keep-Alive", "timeout=5");
  for (auto _ : state) {
    http::HeaderMap h = answer;
    forward::remove_connection_listed(h);
    forward::remove_hop_by_hop_answer(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_AnswerCleanUp);

}  // namespace
