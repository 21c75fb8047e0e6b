// The event loop, the task type and the stream socket with deadlines.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/loop.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "core/task.hpp"

namespace ug {
namespace {

using namespace std::chrono_literals;

// --- tasks -----------------------------------------------------------------

Task<int> add_one(int x) { co_return x + 1; }
// Each level waits for the one below and adds one, so nested(1000) has 1001 frames alive at its
// deepest point and returns 1000.
Task<int> nested(int depth) {
  if (depth == 0) co_return 0;
  int below = co_await nested(depth - 1);
  co_return below + 1;
}
// The unreachable co_return makes this a coroutine. Without it the exception would leave the call
// itself and not the co_await.
Task<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}
Task<std::string> catches() {
  try {
    co_await throws();
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return "";
}

TEST(Task, ValuesNestingAndExceptions) {
  Loop l;
  EXPECT_EQ(block_on(l, add_one(41)), 42);
  EXPECT_EQ(block_on(l, nested(1000)), 1000);
  EXPECT_EQ(block_on(l, catches()), "boom");
  EXPECT_THROW(block_on(l, throws()), std::runtime_error);
}

TEST(Task, UnstartedTaskIsFreed) {
  // Built and dropped without running: no leak (asan), no side effect.
  bool ran = false;
  // The flag comes in as a parameter and not as a capture: parameters are kept in the coroutine
  // frame, while captures stay in the lambda object, which may be gone when the task runs.
  auto f = [](bool& r) -> Task<void> {
    r = true;
    co_return;
  };
  { Task<void> t = f(ran); }
  EXPECT_FALSE(ran);
}

// A Task<void> with no coroutine has ended already: awaiting it (or
// spawning it) goes on at once, and one that needs work still runs it.
Task<void> maybe_wait(bool wait, int& steps) {
  if (!wait) return {};
  return [](int& s) -> Task<void> {
    co_await sleep_for(1ms);
    ++s;
  }(steps);
}
TEST(Task, EndedTaskWithNoCoroutine) {
  Loop l;
  int steps = 0;
  auto f = [](int& s) -> Task<int> {
    co_await maybe_wait(false, s);
    co_await maybe_wait(true, s);
    co_await Task<void>{};
    co_return s;
  };
  EXPECT_EQ(block_on(l, f(steps)), 1);
  l.spawn(Task<void>{});
  l.turn(0ms);
}

TEST(Task, SpawnedTasksRunInOrder) {
  Loop l;
  std::vector<int> order;
  auto f = [](std::vector<int>& o, int i) -> Task<void> {
    o.push_back(i);
    co_return;
  };
  for (int i = 0; i < 5; ++i) l.spawn(f(order, i));
  EXPECT_TRUE(order.empty());  // nothing runs before the loop turns
  l.turn(0ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Sends that wait for the batch: a task waits only while others of its batch
// have still to run, and the waiting ones run after the whole batch, in the
// same turn, those of later_first() before those of later().
TEST(Loop, SendsWaitForTheBatchRequestsFirstThenAnswers) {
  Loop l;
  std::vector<std::string> order;
  auto task = [](Loop& l, std::vector<std::string>& o, std::string name, int how) -> Task<void> {
    if (how != 0 && l.sends_wait()) {
      if (how == 1)
        co_await l.later_first();
      else
        co_await l.later();
    }
    o.push_back(name);
  };
  l.spawn(task(l, order, "answer", 2));
  l.spawn(task(l, order, "request", 1));
  l.spawn(task(l, order, "work", 0));
  l.spawn(task(l, order, "last answer", 2));  // the batch's last task has nobody to wait for
  l.turn(0ms);
  EXPECT_EQ(order, (std::vector<std::string>{"work", "last answer", "request", "answer"}));
  // Alone in its batch, a task does not wait.
  order.clear();
  l.spawn(task(l, order, "alone", 2));
  l.turn(0ms);
  EXPECT_EQ(order, std::vector<std::string>{"alone"});
  // A batch larger than kBatchedSends sends as it goes, in its own order.
  order.clear();
  std::vector<std::string> expect;
  for (std::size_t i = 0; i <= Loop::kBatchedSends; ++i) {
    const std::string name = (i % 2 == 0 ? "answer " : "request ") + std::to_string(i);
    l.spawn(task(l, order, name, i % 2 == 0 ? 2 : 1));
    expect.push_back(name);
  }
  l.turn(0ms);
  EXPECT_EQ(order, expect);
}

// --- timers ----------------------------------------------------------------

TEST(Loop, TimersFireInDeadlineOrderAndDisarmedOnesNever) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  struct Node : TimerNode {
    std::vector<int>* out;
    int id;
  };
  std::vector<int> fired;
  std::vector<Node> nodes(6);
  auto base = l.now();
  const int order[] = {5, 1, 4, 0, 3, 2};
  for (int i = 0; i < 6; ++i) {
    nodes[i].out = &fired;
    nodes[i].id = i;
    nodes[i].fire = [](TimerNode* t) {
      auto* n = static_cast<Node*>(t);
      n->out->push_back(n->id);
    };
    l.arm(nodes[i], base + std::chrono::milliseconds(order[i] * 5));
  }
  l.disarm(nodes[2]);                  // would have fired sixth
  l.arm(nodes[0], base + 100ms);       // moved later: fires last
  EXPECT_EQ(l.timers(), 5u);
  l.run_until([&] { return fired.size() == 5; });
  EXPECT_EQ(fired, (std::vector<int>{3, 1, 5, 4, 0}));
  EXPECT_EQ(l.timers(), 0u);
}

TEST(Loop, SleepWaitsAtLeastItsTime) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  auto t0 = l.now();
  block_on(l, sleep_for(30ms));
  EXPECT_GE(l.now() - t0, 30ms);
}

// --- the manual clock ------------------------------------------------------

// A loop on a manual clock by hand: time moves only by advance(), and what
// waits for it (a sleep, a stream deadline, a deadline moved into the past
// of the clock) ends at its moment and no earlier.
TEST(ManualClock, WaitsEndWhenTheClockReachesThemAndNoEarlier) {
  enum class Wait { sleep, read_deadline, write_deadline };
  for (Wait what : {Wait::sleep, Wait::read_deadline, Wait::write_deadline}) {
    SCOPED_TRACE(what == Wait::sleep ? "sleep" : what == Wait::read_deadline ? "read deadline" : "write deadline");
    ManualClock clock;
    Loop l(&clock);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Stream s;
    ASSERT_EQ(s.open(l, fds[0]), 0);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    bool done = false, timed_out = false;
    const Clock::time_point t0 = l.now();
    spawn_call(l, [&]() -> Task<void> {
      if (what == Wait::sleep) {
        co_await sleep_for(30ms);
        timed_out = true;
      } else if (what == Wait::read_deadline) {
        char buf[8];
        s.set_read_deadline(t0 + 30ms);
        timed_out = (co_await s.read_some(buf)).timed_out;
      } else {
        std::vector<char> big(1 << 20, 'x');
        s.set_write_deadline(t0 + 30ms);
        timed_out = (co_await s.write_all(std::span<const char>(big))).timed_out;
      }
      done = true;
    });
    for (int i = 0; i < 3; ++i) l.turn(0ms);
    clock.advance(29ms);
    for (int i = 0; i < 3; ++i) l.turn(0ms);
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_TRUE(l.run_until([&] { return done; }, 5s));
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(l.now() - t0, 30ms);
    s.close();
    ::close(fds[1]);
  }
}

// A deadline set on a waiting read counts as passed once the manual clock
// is beyond it, even before the loop's next turn has read the clock.
TEST(ManualClock, DeadlineBehindTheClockEndsAWaitAtOnce) {
  ManualClock clock;
  Loop l(&clock);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  Stream s;
  ASSERT_EQ(s.open(l, fds[0]), 0);
  s.note_drained();
  const Clock::time_point t0 = l.now();
  IoOutcome got;
  bool done = false;
  spawn_call(l, [&]() -> Task<void> {
    char buf[8];
    got = co_await s.read_some(buf);
    done = true;
  });
  l.turn(0ms);
  ASSERT_FALSE(done);
  clock.advance(100ms);
  s.set_read_deadline(t0 + 50ms);  // the loop's now() is still t0
  EXPECT_EQ(l.timers(), 0u);       // ended there and then, not by a timer
  l.turn(0ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(got.timed_out);
  s.close();
  ::close(fds[1]);
}

// Loops on other threads: advance() wakes a loop that waits with no timer
// due, and settle() returns once what was handed to the loops has run.
TEST(ManualClock, AdvanceWakesLoopsOnOtherThreadsAndSettleWaitsForThem) {
  ManualClock clock;
  Loop a(&clock), b(&clock);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  std::atomic<int> woke{0};
  std::atomic<bool> chained{false};
  for (Loop* l : {&a, &b})
    l->post([l, &woke, &chained] {
      spawn_call(*l, [&woke, &chained, l]() -> Task<void> {
        // A few turns' worth of work, all of which settle() waits for.
        for (int i = 0; i < 5; ++i) co_await l->yield();
        chained = true;
        co_await sleep_for(20ms);
        ++woke;
      });
    });
  EXPECT_TRUE(clock.settle());
  EXPECT_TRUE(chained.load());
  clock.advance(19ms);
  EXPECT_TRUE(clock.settle());
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1ms);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (woke.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(woke.load(), 2);
  a.stop();
  b.stop();
  ta.join();
  tb.join();
}

TEST(Loop, PostFromAnotherThreadAndStop) {
  Loop l;
  std::atomic<int> got{0};
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) l.post([&] { got.fetch_add(1); });
    // Posted last from the same thread, so the count of 100 also shows that the callbacks posted
    // before the stop still ran.
    l.post([&] { l.stop(); });
  });
  l.run();
  t.join();
  EXPECT_EQ(got.load(), 100);
}

// --- the stream ------------------------------------------------------------

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  // Only b is closed here. Each test hands a to a stream, which closes it, and a second close
  // could hit a descriptor number already reused.
  ~Pair() {
    if (b >= 0) ::close(b);
  }
};

TEST(Stream, ReadsWhatThePeerWritesAndEndOfStream) {
  Loop l;
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  auto f = [](Stream& s, int peer) -> Task<std::string> {
    std::string got;
    // Four bytes are fewer than the 11 sent, so the text takes at least three reads and the loop
    // has to join the pieces.
    char buf[4];
    // Nothing there yet: the read waits for the event.
    std::thread w([peer] {
      std::this_thread::sleep_for(10ms);
      (void)!::write(peer, "hello world", 11);
      ::shutdown(peer, SHUT_WR);
    });
    while (true) {
      // An outcome tests true when the operation failed. The end of the stream is looked at first,
      // so that it isn't taken for an error.
      IoOutcome o = co_await s.read_some(buf);
      if (o.eof) break;
      if (o) {
        got = "error";
        break;
      }
      got.append(buf, o.n);
    }
    // Each way out of the loop leads here; a std::thread destroyed while still joinable would
    // terminate the program.
    w.join();
    co_return got;
  };
  EXPECT_EQ(block_on(l, f(s, p.b)), "hello world");
  EXPECT_TRUE(s.peer_hung_up());
}

TEST(Stream, DataAndEndInOneEventAfterAShortRead) {
  // The bytes and the peer's end come with one event; a short read must not
  // leave the end unnoticed.
  Loop l;
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  (void)!::write(p.b, "abc", 3);
  ::shutdown(p.b, SHUT_WR);
  l.turn(0ms);  // the event arrives
  auto f = [](Stream& s) -> Task<int> {
    char buf[64];
    IoOutcome a = co_await s.read_some(buf);
    IoOutcome b = co_await s.read_some(buf);
    // Both results fit in one number: 3 bytes from the first read times 10, plus 1 for the end
    // seen by the second, gives 31.
    co_return static_cast<int>(a.n) * 10 + (b.eof ? 1 : 0);
  };
  EXPECT_EQ(block_on(l, f(s)), 31);
}

TEST(Stream, ReadDeadlinePassesAndMovingItIntoThePastStopsARead) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  auto timed = [](Stream& s) -> Task<bool> {
    char buf[8];
    s.set_read_deadline(s.loop().now() + 30ms);
    IoOutcome o = co_await s.read_some(buf);
    co_return o.timed_out;
  };
  auto t0 = l.now();
  EXPECT_TRUE(block_on(l, timed(s)));
  EXPECT_GE(l.now() - t0, 30ms);

  // A read without deadline, stopped from another task; a write meanwhile
  // is not disturbed.
  s.set_read_deadline(kNoDeadline);
  struct State {
    bool read_timed_out = false;
    bool write_ok = false;
    int done = 0;
  } st;
  auto reader = [](Stream& s, State& st) -> Task<void> {
    char buf[8];
    IoOutcome o = co_await s.read_some(buf);
    st.read_timed_out = o.timed_out;
    ++st.done;
  };
  auto stopper = [](Stream& s, State& st) -> Task<void> {
    co_await sleep_for(10ms);
    s.set_read_deadline(s.loop().now() - 1s);
    IoOutcome w = co_await s.write_all(std::span<const char>("x", 1));
    st.write_ok = !w && w.n == 1;
    ++st.done;
  };
  l.spawn(reader(s, st));
  l.spawn(stopper(s, st));
  l.run_until([&] { return st.done == 2; });
  EXPECT_TRUE(st.read_timed_out);
  EXPECT_TRUE(st.write_ok);
}

TEST(Stream, WriteWaitsForRoomThenTimesOut) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  int small = 4096;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto f = [](Stream& s) -> Task<IoOutcome> {
    std::vector<char> big(1 << 20, 'x');
    s.set_write_deadline(s.loop().now() + 30ms);
    co_return co_await s.write_all(std::span<const char>(big));
  };
  IoOutcome o = block_on(l, f(s));
  EXPECT_TRUE(o.timed_out);
  EXPECT_GT(o.n, 0u);
  EXPECT_LT(o.n, 1u << 20);
}

TEST(Stream, GatheredWriteOfManyBuffersArrivesInOrder) {
  Loop l;
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  std::vector<std::string> parts;
  std::vector<iovec> iov;
  std::string want;
  for (int i = 0; i < 40; ++i) parts.push_back(std::to_string(i) + ",");
  // The pointers are taken only once parts is complete: short strings may keep their characters
  // inside the string object, so growing the vector would leave earlier pointers dangling.
  for (auto& x : parts) {
    iov.push_back({x.data(), x.size()});
    want += x;
  }
  IoOutcome o = block_on(l, s.write_all(std::span<const iovec>(iov)));
  EXPECT_FALSE(o);
  // Ten parts of 2 bytes and thirty of 3 make 110 bytes, which fit in the socket buffer, so the
  // write can end before the peer reads.
  EXPECT_EQ(o.n, want.size());
  std::string got(want.size(), '\0');
  EXPECT_EQ(::read(p.b, got.data(), got.size()), static_cast<ssize_t>(want.size()));
  EXPECT_EQ(got, want);
}

TEST(Stream, CloseEndsAPendingReadAndWaitReadableSeesBytes) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  struct State {
    IoOutcome r;
    bool done = false;
  } st;
  // Drain the initial readiness first.
  auto drain = [](Stream& s) -> Task<void> {
    char buf[8];
    s.set_read_deadline(s.loop().now() + 5ms);
    (void)co_await s.read_some(buf);
    s.set_read_deadline(kNoDeadline);
  };
  block_on(l, drain(s));
  EXPECT_FALSE(s.maybe_readable());
  (void)!::write(p.b, "z", 1);
  IoOutcome w = block_on(l, s.wait_readable());
  EXPECT_FALSE(w);
  EXPECT_TRUE(s.maybe_readable());
  char c;
  EXPECT_EQ(::recv(p.a, &c, 1, 0), 1);
  s.note_drained();

  auto reader = [](Stream& s, State& st) -> Task<void> {
    char buf[8];
    st.r = co_await s.read_some(buf);
    st.done = true;
  };
  l.spawn(reader(s, st));
  l.turn(0ms);
  EXPECT_FALSE(st.done);
  s.close();
  l.run_until([&] { return st.done; });
  EXPECT_TRUE(st.r.closed);
}

TEST(Stream, SpliceMovesBytesBothWays) {
  Loop l;
  Pair in, out;
  Stream a, b;
  ASSERT_EQ(a.open(l, in.a), 0);
  ASSERT_EQ(b.open(l, out.a), 0);
  SplicePipe pipe;
  ASSERT_TRUE(pipe.ok());
  (void)!::write(in.b, "spliced!", 8);
  auto f = [](Stream& a, Stream& b, SplicePipe& p) -> Task<std::size_t> {
    // 64 is only an upper limit: 8 bytes come in, and r.n passes that count to the second half. A
    // failure on either side gives 0.
    IoOutcome r = co_await a.splice_to(p, 64);
    if (r) co_return 0;
    IoOutcome w = co_await b.splice_from(p, r.n);
    co_return w ? 0 : w.n;
  };
  EXPECT_EQ(block_on(l, f(a, b, pipe)), 8u);
  char got[8];
  EXPECT_EQ(::read(out.b, got, 8), 8);
  EXPECT_EQ(std::string(got, 8), "spliced!");
}

TEST(Loop, DestroyingTheLoopEndsItsSuspendedTasks) {
  // A task that owns a stream and waits on it forever: the loop going away
  // destroys the task, which closes the descriptor and leaves nothing
  // behind (asan checks the frames).
  Pair owned;
  int fd = owned.a;
  bool destroyed = false;
  std::optional<Loop> l;
  l.emplace();
  auto forever = [](Loop& l, int fd, bool& destroyed) -> Task<void> {
    // Its destructor runs when the task's frame is destroyed, which shows that the locals of a
    // suspended task are cleaned up.
    struct Mark {
      bool& d;
      ~Mark() { d = true; }
    } mark{destroyed};
    Stream s;
    EXPECT_EQ(s.open(l, fd), 0);
    char buf[8];
    (void)co_await s.read_some(buf);
    ADD_FAILURE() << "the read cannot end";
  };
  l->spawn(forever(*l, fd, destroyed));
  // The task has to start and reach its read first, since this is about a suspended frame and not
  // an unstarted one.
  l->turn(std::chrono::milliseconds(0));
  EXPECT_FALSE(destroyed);
  l.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its task
}

TEST(Stream, ReadableWaitsWithoutReadingAndHonoursTheDeadline) {
  ManualClock clock(ManualClock::Mode::jumping);
  Loop l(&clock);
  Pair p;
  Stream s;
  ASSERT_EQ(s.open(l, p.a), 0);
  s.note_drained();
  s.set_read_deadline(l.now() + 20ms);
  IoOutcome o = block_on(l, [](Stream& s) -> Task<IoOutcome> { co_return co_await s.readable(); }(s));
  EXPECT_TRUE(o.timed_out);
  s.set_read_deadline(kNoDeadline);
  (void)!::write(p.b, "q", 1);
  o = block_on(l, [](Stream& s) -> Task<IoOutcome> { co_return co_await s.readable(); }(s));
  EXPECT_FALSE(o);
  char c;
  EXPECT_EQ(::recv(p.a, &c, 1, 0), 1);  // the byte was left in the socket
  EXPECT_EQ(c, 'q');
}

}  // namespace
}  // namespace ug
