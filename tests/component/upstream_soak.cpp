// A bounded mix of upstream behaviours under requests from several workers:
// every GET succeeds (stale connections are retried), no connection is
// handed out dead, and every descriptor is released afterwards.
#include <gtest/gtest.h>

#include <dirent.h>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

TEST(Soak, MixedUpstreamBehaviourAcrossWorkers) {
  std::atomic<int> counter{0};
  ScriptServer server([&](Peer& p) -> ug::awaitable<void> {
    while (true) {
      std::string head = co_await p.read_head(2000ms);
      if (head.empty()) co_return;
      switch (counter++ % 6) {
        case 0:
          co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          break;
        case 1:  // answers, then ends the connection
          co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          co_return;
        case 2:
          co_await p.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
          co_return;
        case 3:
          co_await p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\no\r\n1\r\nk\r\n0\r\n\r\n");
          break;
        case 4:  // answers, then drops the connection a moment later
          co_await p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          co_await ug::sleep_for(2ms);
          co_return;
        default:
          co_await p.send("HTTP/1.0 200 OK\r\n\r\nok");
          co_return;
      }
    }
  });
  const int fds_before = open_fds();
  constexpr int kWorkers = 3, kTasks = 9, kPer = 25;
  auto ios = std::make_unique<Workers>(kWorkers);
  std::atomic<int> done{0}, failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  {
    Client client(settings_for(server.port()));
    for (int t = 0; t < kTasks; ++t) {
      spawn_on(
          (*ios)[t % kWorkers],
          [&]() -> ug::awaitable<void> {
            for (int k = 0; k < kPer; ++k) {
              Request r = get_request();
              Fetched f;
              co_await fetch_into(client, r, f, true, false);
              if (f.err || f.body_err || f.body != "ok") {
                ++failures;
                std::lock_guard lk(mu);
                errors.push_back(f.err.text + "|" + f.body_err.text + "|" + f.body + "|" +
                                 std::to_string(f.resp ? f.resp->status : 0));
              }
            }
            ++done;
          });
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (done < kTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(done.load(), kTasks);
    EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
    EXPECT_LE(client.idle_count(), 2u);
  }
  // Closing the idle connections is posted to their workers.
  std::this_thread::sleep_for(50ms);
  ios->stop();
  ios.reset();
  EXPECT_LE(open_fds(), fds_before);
}

}  // namespace
