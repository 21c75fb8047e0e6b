#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/stream.hpp"

using namespace std::chrono_literals;
using Sock = asio::local::stream_protocol::socket;

namespace {

struct Pair {
  asio::io_context io;
  ug::DeadlineStream<Sock> a{Sock(io)};
  Sock b{io};
  Pair() { asio::local::connect_pair(a.socket(), b); }
  template <class F>
  void run(F f) {
    bool done = false;
    asio::co_spawn(io, [&]() -> ug::awaitable<void> { co_await f(); done = true; }, asio::detached);
    io.run_for(5s);
    ASSERT_TRUE(done);
  }
};

TEST(DeadlineStream, ReadTimesOutAtDeadline) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    char buf[8];
    auto t0 = ug::Clock::now();
    p.a.set_read_deadline(t0 + 50ms);
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(ug::Clock::now() - t0, 50ms);
    // The deadline stays in force: the next read fails at once.
    r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
  });
}

TEST(DeadlineStream, DeadlineInThePastStopsPendingReadButNotWrite) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    asio::steady_timer t(p.io, 20ms);
    t.async_wait([&](std::error_code) { p.a.set_read_deadline(ug::Clock::now() - 1s); });
    char buf[8];
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    auto w = co_await p.a.write_all(std::span<const char>("hi", 2));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.n, 2u);
    p.a.set_read_deadline(ug::kNoDeadline);
    co_await p.b.async_write_some(asio::buffer("x", 1), asio::use_awaitable);
    r = co_await p.a.read_some(buf);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.n, 1u);
  });
}

TEST(Cancel, ChainAndWait) {
  asio::io_context io;
  ug::Cancel parent;
  auto child = std::make_unique<ug::Cancel>();
  child->chain_to(parent);
  int fired = 0;
  auto sub = child->on_raise([&] { ++fired; });
  bool woke = false;
  asio::co_spawn(io, [&]() -> ug::awaitable<void> { co_await child->wait(); woke = true; }, asio::detached);
  asio::post(io, [&] { parent.raise(ug::Error::other("gone")); parent.raise(); });
  io.run_for(1s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(child->reason().text, "gone");
  // A child that dies first leaves the parent sound.
  ug::Cancel p2;
  { ug::Cancel c2; c2.chain_to(p2); }
  p2.raise();
  EXPECT_TRUE(p2.raised());
}

}  // namespace
