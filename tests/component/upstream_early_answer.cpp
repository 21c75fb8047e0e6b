// An answer that arrives while the request's upload is still running: it
// reaches the caller at once and the connection is not reused.
#include <gtest/gtest.h>

#include "component/upstream_fixture.hpp"

using namespace upt;
using ug::upstream::Client;
using ug::upstream::Request;

namespace {

// The upstream answers while the client's upload has paused (its next body
// read is still waiting): the answer reaches the caller at once, whether it
// has a body or not; the connection is not reused, and once the paused read
// completes nothing more is read from the body.
TEST(EarlyAnswer, PausedUploadDoesNotHoldTheAnswer) {
  for (bool with_body : {false, true}) {
    std::string answer = with_body ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                   : "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n";
    ScriptServer server([answer](Peer& p) -> ug::awaitable<void> {
      std::string head = co_await p.read_head();
      if (head.empty()) co_return;
      co_await p.read_n(1);
      co_await p.send(answer);
      co_await p.wait_closed(3000ms);
    });
    ug::Loop io;
    Client client(settings_for(server.port()));
    std::atomic<bool> opened{false};
    PiecesBody body({"a", "b", "c"}, [&](std::size_t) { return opened.load(); });
    auto r = std::make_unique<Request>(get_request("POST"));
    r->body = &body;
    r->content_length = 3;
    Fetched f;
    auto start = std::chrono::steady_clock::now();
    ug::spawn_call(io, fetch_into(client, *r, f));
    ASSERT_TRUE(run_until(io, [&] { return f.done.load(); }, 5000ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(f.err) << f.err.text;
    EXPECT_EQ(f.body, with_body ? "ok" : "");
    EXPECT_LT(took, 1000ms) << "with_body=" << with_body;
    EXPECT_EQ(client.idle_count(), 0u);
    r.reset();  // the request is gone; the body object stays for the read in flight
    opened = true;
    run_until(io, [] { return false; }, 200ms);
    EXPECT_EQ(client.idle_count(), 0u);
  }
}

}  // namespace
