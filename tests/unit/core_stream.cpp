#include <sys/socket.h>

#include <array>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "core/loop.hpp"
#include "core/socket.hpp"

using namespace std::chrono_literals;

namespace {

// A stream on one end of a socket pair; the other end is a plain
// non-blocking descriptor the test writes to and reads from directly. The
// loop runs on a jumping manual clock: a wait for a deadline or a sleep
// takes no real time, and the loop's now() tells exactly when it ended.
struct Pair {
  ug::ManualClock clock{ug::ManualClock::Mode::jumping};
  ug::Loop io{&clock};
  ug::Stream a;
  int b = -1;
  // write_events: as Stream::open's (false: write readiness only once a
  // write has to wait).
  explicit Pair(bool write_events = true) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(a.open(io, fds[0], write_events), 0);
    b = fds[1];
  }
  ~Pair() { ::close(b); }
  template <class F>
  void run(F f) {
    bool done = false;
    ug::spawn_call(io, [&]() -> ug::awaitable<void> {
      co_await f();
      done = true;
    });
    io.run_until([&] { return done; }, 5s);
    ASSERT_TRUE(done);
  }
};

TEST(Stream, ReadTimesOutAtDeadline) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    char buf[8];
    auto t0 = p.io.now();
    p.a.set_read_deadline(t0 + 50ms);
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(p.io.now() - t0, 50ms);
    // The deadline stays in force: the next read fails at once.
    r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
  });
}

// Timers are left armed when a wait ends and when a deadline moves later:
// whatever such a timer finds when it fires, a wait times out at the
// deadline in force, never at an earlier one, and a wait without a
// deadline is never woken by it.
TEST(Stream, DeadlineMovedLaterIsTheOneThatCounts) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    char buf[8];
    // A read under a short deadline that bytes end first: its timer stays.
    auto t0 = p.io.now();
    p.a.set_read_deadline(t0 + 30ms);
    EXPECT_EQ(::write(p.b, "x", 1), 1);
    auto r = co_await p.a.read_some(buf);
    EXPECT_EQ(r.n, 1u);
    // Moved later between reads: the old timer's moment passes unnoticed.
    p.a.set_read_deadline(t0 + 150ms);
    r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(p.io.now() - t0, 150ms);

    // Moved later while the read waits.
    auto t1 = p.io.now();
    p.a.set_read_deadline(t1 + 30ms);
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      co_await ug::sleep_for(10ms);
      p.a.set_read_deadline(t1 + 120ms);
    });
    r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(p.io.now() - t1, 120ms);

    // A wait without a deadline outlives a timer left from a deadline.
    auto t2 = p.io.now();
    p.a.set_read_deadline(t2 + 20ms);
    p.a.set_read_deadline(ug::kNoDeadline);
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      co_await ug::sleep_for(60ms);
      EXPECT_EQ(::write(p.b, "y", 1), 1);
    });
    auto w = co_await p.a.wait_readable(false);
    EXPECT_FALSE(w);
    EXPECT_EQ(p.io.now() - t2, 60ms);
    r = co_await p.a.read_some(buf);
    EXPECT_EQ(r.n, 1u);
  });
}

TEST(Stream, DeadlineInThePastStopsPendingReadButNotWrite) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      co_await ug::sleep_for(20ms);
      p.a.set_read_deadline(p.io.now() - 1s);
    });
    char buf[8];
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    auto w = co_await p.a.write_all(std::span<const char>("hi", 2));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.n, 2u);
    p.a.set_read_deadline(ug::kNoDeadline);
    EXPECT_EQ(::write(p.b, "x", 1), 1);
    r = co_await p.a.read_some(buf);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.n, 1u);
  });
}

// Whether the socket reports room from the start, only once a write has
// had to wait for it, or from a call made before the write, a write far
// bigger than the socket takes ends whole.
TEST(Stream, WriteThatDoesNotFitAtOnceArrivesWholeAndInOrder) {
  enum class Way { from_start, once_a_write_waits, reported_before };
  for (Way way : {Way::from_start, Way::once_a_write_waits, Way::reported_before}) {
    SCOPED_TRACE(way == Way::from_start           ? "write events from the start"
                 : way == Way::once_a_write_waits ? "write events once a write waits"
                                                  : "write events switched on before the write");
    Pair p(way == Way::from_start);
    if (way == Way::reported_before) {
      p.a.report_room();
      p.a.report_room();  // the second call changes nothing
    }
    int small = 4096;
    ::setsockopt(p.a.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string head(100, 'h'), body(3 << 20, '\0'), tail = "\r\n";
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    std::string got;
    bool reader_done = false;
    ug::Stream peer;
    ASSERT_EQ(peer.open(p.io, p.b), 0);
    p.b = ::dup(p.b);  // the pair's own close goes to a copy
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      // A slow start, so the first attempt only gets part of it out.
      co_await ug::sleep_for(20ms);
      char buf[1000];
      while (got.size() < head.size() + body.size() + tail.size()) {
        auto r = co_await peer.read_some(buf);
        if (r) break;
        got.append(buf, r.n);
      }
      reader_done = true;
    });
    p.run([&]() -> ug::awaitable<void> {
      std::array<iovec, 3> bufs{iovec{head.data(), head.size()}, iovec{body.data(), body.size()},
                                iovec{tail.data(), tail.size()}};
      auto w = co_await p.a.write_all(std::span<const iovec>(bufs));
      EXPECT_FALSE(w);
      EXPECT_EQ(w.n, head.size() + body.size() + tail.size());
    });
    p.io.run_until([&] { return reader_done; }, 5s);
    ASSERT_TRUE(reader_done);
    EXPECT_TRUE(got == head + body + tail);
  }
}

// A stream opened without write readiness wakes its loop when the peer
// reads only after report_room(): that wake is what has a worker up before a
// client's next request comes.
TEST(Stream, ReportRoomMakesThePeersReadWakeTheLoop) {
  for (bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "after report_room" : "without report_room");
    Pair p(false);
    if (reported) p.a.report_room();
    ASSERT_EQ(::write(p.a.fd(), "answer", 6), 6);
    // Whatever the registration reported by itself is taken first.
    for (int i = 0; i < 3; ++i) p.io.turn(std::chrono::milliseconds(0));
    char buf[16];
    ASSERT_EQ(::read(p.b, buf, sizeof buf), 6);
    // The peer's read is an event (the turn returns at once) only when write
    // readiness is registered; without it the turn waits its whole bound.
    const auto bound = reported ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(50);
    const auto t0 = ug::Clock::now();
    p.io.turn(bound);
    const auto took = ug::Clock::now() - t0;
    if (reported)
      EXPECT_LT(took, 2500ms);
    else
      EXPECT_GE(took, 50ms);
  }
}

TEST(Stream, WriteBlockedPastItsDeadlineReportsWhatLeft) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    std::string big(8 << 20, 'x');
    p.a.set_write_deadline(p.io.now() + 50ms);
    auto w = co_await p.a.write_all(std::span<const char>(big));
    EXPECT_TRUE(w.timed_out);
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
  });
}

TEST(Stream, ReadsTakeWhatIsThereThenWait) {
  Pair p;
  p.run([&]() -> ug::awaitable<void> {
    EXPECT_EQ(::write(p.b, "0123456789", 10), 10);
    char buf[4];
    std::string got;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await p.a.read_some(buf);
      EXPECT_FALSE(r);
      got.append(buf, r.n);
    }
    EXPECT_EQ(got, "0123456789");
    // Nothing left: the next read waits for more and is ended by its deadline.
    p.a.set_read_deadline(p.io.now() + 30ms);
    auto r = co_await p.a.read_some(buf);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.n, 0u);
  });
}

// A read into two buffers fills the first, then the second, in stream
// order; the socket counts as drained only when the two together were not
// filled, and then the next read waits without a system call.
TEST(Stream, VectoredReadFillsBothBuffersInOrder) {
  Pair p;
  EXPECT_EQ(::write(p.b, "0123456789", 10), 10);
  char first[4], more[4];
  ug::IoOutcome o;
  bool yield = false;
  ASSERT_TRUE(p.a.read_now(first, more, o, yield));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.n, 8u);
  EXPECT_EQ(std::string(first, 4) + std::string(more, 4), "01234567");
  EXPECT_TRUE(p.a.maybe_readable());
  ASSERT_TRUE(p.a.read_now(first, more, o, yield));
  EXPECT_EQ(o.n, 2u);
  EXPECT_EQ(std::string(first, 2), "89");
  EXPECT_FALSE(p.a.maybe_readable());
  EXPECT_FALSE(p.a.read_now(first, more, o, yield));
  // The peer's end: reported as such, with nothing read.
  ::shutdown(p.b, SHUT_WR);
  p.io.run_for(20ms);
  ASSERT_TRUE(p.a.read_now(first, more, o, yield));
  EXPECT_TRUE(o.eof);
  EXPECT_EQ(o.n, 0u);
}

TEST(Stream, OperationsThatFinishAtOnceStillLetOtherTasksRun) {
  Pair p;
  int seen_at = -1, i = 0;
  p.run([&]() -> ug::awaitable<void> {
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      seen_at = i;
      co_return;
    });
    // Every write fits into the socket buffer, so none needs to wait.
    for (i = 0; i < 100; ++i) {
      auto w = co_await p.a.write_all(std::span<const char>("y", 1));
      EXPECT_FALSE(w);
    }
  });
  EXPECT_GE(seen_at, 0);
  EXPECT_LT(seen_at, 50);
}

// The read hook is the watch without a task: it hears of every read event
// that comes while no read waits (bytes, then the peer's end), never of one
// a waiting read takes, and nothing once cleared.
TEST(Stream, ReadHookHearsEventsOnlyWhileNoReadWaits) {
  Pair p;
  int calls = 0;
  auto count = [](void* n) { ++*static_cast<int*>(n); };
  p.a.set_read_hook(count, &calls);
  auto settle = [&](int want) { return p.io.run_until([&] { return calls >= want; }, 2s); };

  ASSERT_EQ(::write(p.b, "a", 1), 1);
  ASSERT_TRUE(settle(1));
  EXPECT_TRUE(p.a.maybe_readable());

  p.run([&]() -> ug::awaitable<void> {
    char buf[8];
    auto r = co_await p.a.read_some(buf);  // the byte already there
    EXPECT_EQ(r.n, 1u);
    ug::spawn_call(p.io, [&]() -> ug::awaitable<void> {
      co_await ug::sleep_for(10ms);
      EXPECT_EQ(::write(p.b, "b", 1), 1);
    });
    r = co_await p.a.read_some(buf);  // waits: the event is the read's
    EXPECT_EQ(r.n, 1u);
  });
  EXPECT_EQ(calls, 1);

  p.a.clear_read_hook();
  ASSERT_EQ(::write(p.b, "c", 1), 1);
  p.io.run_for(20ms);
  EXPECT_EQ(calls, 1);

  p.a.set_read_hook(count, &calls);
  ::shutdown(p.b, SHUT_WR);
  ASSERT_TRUE(settle(2));
  EXPECT_TRUE(p.a.peer_hung_up());
}

TEST(Cancel, ChainAndWait) {
  ug::Loop io;
  ug::Cancel parent;
  auto child = std::make_unique<ug::Cancel>();
  child->chain_to(parent);
  int fired = 0;
  auto sub = child->on_raise([&] { ++fired; });
  bool woke = false;
  ug::spawn_call(io, [&]() -> ug::awaitable<void> {
    co_await child->wait();
    woke = true;
  });
  io.post([&] {
    parent.raise(ug::Error::other("gone"));
    parent.raise();
  });
  io.run_until([&] { return woke; }, 1s);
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
