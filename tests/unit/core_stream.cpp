#include <sys/socket.h>

#include <array>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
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

TEST(DeadlineStream, WriteThatDoesNotFitAtOnceArrivesWholeAndInOrder) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.a.socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string head(100, 'h'), body(3 << 20, '\0'), tail = "\r\n";
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::string got;
  bool reader_done = false;
  asio::co_spawn(p.io, [&]() -> ug::awaitable<void> {
    // A slow start, so the first attempt only gets part of it out.
    asio::steady_timer t(p.io, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    char buf[1000];
    while (got.size() < head.size() + body.size() + tail.size()) {
      auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), ug::use_tuple);
      if (ec) break;
      got.append(buf, n);
    }
    reader_done = true;
  }, asio::detached);
  p.run([&]() -> ug::awaitable<void> {
    std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    auto w = co_await p.a.write_all(bufs);
    EXPECT_FALSE(w);
    EXPECT_EQ(w.n, head.size() + body.size() + tail.size());
  });
  p.io.restart();
  p.io.run_for(5s);
  ASSERT_TRUE(reader_done);
  EXPECT_TRUE(got == head + body + tail);
}

TEST(DeadlineStream, WriteBlockedPastItsDeadlineReportsWhatLeft) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    std::string big(8 << 20, 'x');
    p.a.set_write_deadline(ug::Clock::now() + 50ms);
    auto w = co_await p.a.write_all(std::span<const char>(big));
    EXPECT_TRUE(w.timed_out);
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
  });
}

TEST(DeadlineStream, ReadsTakeWhatIsThereThenWait) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    co_await p.b.async_write_some(asio::buffer("0123456789", 10), asio::use_awaitable);
    char buf[4];
    std::string got;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await p.a.read_some(buf);
      EXPECT_FALSE(r);
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, "0123456789");
    // Nothing left: the next read waits for more and is ended by its deadline.
    p.a.set_read_deadline(ug::Clock::now() + 30ms);
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.n, 0u);
  });
}

TEST(DeadlineStream, OperationsThatFinishAtOnceStillLetOtherTasksRun) {
  Pair p;
  int seen_at = -1, i = 0;
  p.run([&]() -> ug::awaitable<void> {
    asio::post(p.io, [&] { seen_at = i; });
    // Every write fits into the socket buffer, so none needs to wait.
    for (i = 0; i < 100; ++i) {
      auto w = co_await p.a.write_all(std::span<const char>("y", 1));
      EXPECT_FALSE(w);
    }
  });
  EXPECT_GE(seen_at, 0);
  EXPECT_LT(seen_at, 50);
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
