// The worker's spares: bounded shelves, byte blocks, whose spares a thread
// uses, the teardown order, and the trim after a burst.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "core/loop.hpp"
#include "core/spares.hpp"
#include "core/task.hpp"
#include "support/waits.hpp"

namespace ug {
namespace {

using testsupport::on_loop;

// An object that counts how many of its kind are alive.
struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};
using Shelf = SpareShelf<Counted, 4>;

// Empties this test's shelf of the spares at hand.
void drain() {
  while (Counted* c = Shelf::take()) delete c;
}

TEST(SpareShelf, KeepsUpToItsBoundAndFreesTheRest) {
  struct Case {
    int given, taken;
    std::size_t kept_after;  // on the shelf after the takes
    int alive_after;         // objects alive after the takes (kept + taken)
    std::size_t released;    // bytes counted as freed beyond the bound
  };
  const Case cases[] = {
      {0, 1, 0, 0, 0},
      {1, 1, 0, 1, 0},
      {4, 0, 4, 4, 0},
      {6, 0, 4, 4, 2 * sizeof(Counted)},
      {6, 2, 2, 4, 2 * sizeof(Counted)},
      {9, 5, 0, 4, 5 * sizeof(Counted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "given " << c.given << ", taken " << c.taken);
    Loop l;
    std::vector<std::unique_ptr<Counted>> taken;
    on_loop(l, [&] {
      for (int i = 0; i < c.given; ++i) Shelf::give(new Counted);
      for (int i = 0; i < c.taken; ++i)
        if (Counted* x = Shelf::take()) taken.emplace_back(x);
      EXPECT_EQ(l.spares().kept(Shelf::shelf()), c.kept_after);
      EXPECT_EQ(l.spares().released(), c.released);
    });
    EXPECT_EQ(Counted::alive, c.alive_after);
    on_loop(l, drain);
    taken.clear();
    EXPECT_EQ(Counted::alive, 0);
  }
}

TEST(SpareShelf, GivesBackTheSameObjectLastInFirstOut) {
  Loop l;
  on_loop(l, [] {
    auto* a = new Counted;
    auto* b = new Counted;
    Shelf::give(a);
    Shelf::give(b);
    EXPECT_EQ(Shelf::take(), b);
    EXPECT_EQ(Shelf::take(), a);
    EXPECT_EQ(Shelf::take(), nullptr);
    delete a;
    delete b;
  });
}

TEST(Spares, OnlyWhileALoopRunsAndNeverAfterItIsGone) {
  EXPECT_EQ(Spares::here(), nullptr);
  // Without a loop: nothing kept, what is given is freed at once.
  Shelf::give(new Counted);
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(Shelf::take(), nullptr);
  {
    auto l = std::make_unique<Loop>();
    Spares* seen = nullptr;
    on_loop(*l, [&] {
      seen = Spares::here();
      Shelf::give(new Counted);
    });
    EXPECT_EQ(seen, &l->spares());
    // Not this thread's once the run is over: the loop may run elsewhere.
    EXPECT_EQ(Spares::here(), nullptr);
    EXPECT_EQ(Counted::alive, 1);  // kept by the loop's spares
    l->turn(std::chrono::milliseconds(0));
    EXPECT_EQ(Spares::here(), &l->spares());
  }
  // The loop freed what it kept, and its spares are no one's any more.
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(Spares::here(), nullptr);
  Shelf::give(new Counted);
  EXPECT_EQ(Counted::alive, 0);
}

// Holds a Counted and gives it back to the shelf when destroyed.
struct Holder {
  Counted* c = new Counted;
  ~Holder() { Shelf::give(c); }
};

TEST(Spares, TeardownTakesBackWhatSuspendedTasksHeldThenFreesIt) {
  Spares* during = nullptr;
  struct Probe {
    Spares** during;
    ~Probe() { *during = Spares::here(); }
  };
  auto l = std::make_unique<Loop>();
  Spares* mine = &l->spares();
  l->spawn([](Spares** during) -> Task<void> {
    Holder h;
    Probe p{during};
    co_await std::suspend_always{};  // never resumed: destroyed with the loop
  }(&during));
  l->run_until([] { return Counted::alive == 1; }, std::chrono::seconds(5));
  EXPECT_EQ(Counted::alive, 1);
  l.reset();
  EXPECT_EQ(during, mine);  // the task's objects came back to the loop's spares
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(Spares::here(), nullptr);
}

TEST(Spares, ObjectsMayMoveBetweenLoops) {
  Loop a, b;
  Counted* x = nullptr;
  on_loop(a, [&] {
    Shelf::give(new Counted);
    x = Shelf::take();
  });
  on_loop(b, [&] { Shelf::give(x); });
  EXPECT_EQ(b.spares().kept(Shelf::shelf()), 1u);
  EXPECT_EQ(a.spares().kept(Shelf::shelf()), 0u);
  EXPECT_EQ(Counted::alive, 1);
}

TEST(Spares, EachThreadUsesTheLoopItRuns) {
  Loop a, b;
  Spares* seen_b = nullptr;
  std::thread t([&] { on_loop(b, [&] { seen_b = Spares::here(); }); });
  t.join();
  Spares* seen_a = nullptr;
  on_loop(a, [&] { seen_a = Spares::here(); });
  EXPECT_EQ(seen_a, &a.spares());
  EXPECT_EQ(seen_b, &b.spares());
}

TEST(SpareBytes, ReusesABlockOfTheSameClassUpToTheBound) {
  Loop l;
  on_loop(l, [&] {
    void* p = Spares::take_bytes(100);
    Spares::give_bytes(p, 100);
    EXPECT_EQ(Spares::take_bytes(97), p);  // the same class of 16 bytes
    void* q = Spares::take_bytes(120);
    EXPECT_NE(q, p);
    Spares::give_bytes(q, 120);
    Spares::give_bytes(p, 97);
    // Beyond the bound of a class: freed, and counted.
    std::vector<void*> many;
    for (std::size_t i = 0; i < Spares::kKeepBytes + 10; ++i) many.push_back(Spares::take_bytes(64));
    const std::size_t before = l.spares().released();
    for (void* m : many) Spares::give_bytes(m, 64);
    EXPECT_EQ(l.spares().released() - before, 10 * std::size_t{64});
    // Larger than the largest class: the heap's, never counted.
    void* big = Spares::take_bytes(Spares::kGrain * Spares::kClasses + 1);
    Spares::give_bytes(big, Spares::kGrain * Spares::kClasses + 1);
    EXPECT_EQ(l.spares().released() - before, 10 * std::size_t{64});
  });
}

TEST(Spares, TrimsBeforeTheWaitOnceABurstIsOver) {
  struct Case {
    std::size_t freed;
    std::size_t trims;
  };
  const Case cases[] = {{0, 0}, {Spares::kTrimAfter - 1, 0}, {Spares::kTrimAfter, 1}, {3 * Spares::kTrimAfter, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freed);
    Loop l;
    on_loop(l, [&] { l.spares().freed(c.freed); });
    EXPECT_EQ(l.spares().trims(), 0u);  // not while the burst's tasks run
    l.turn(std::chrono::milliseconds(0));
    EXPECT_EQ(l.spares().trims(), c.trims);
    EXPECT_EQ(l.spares().released(), c.trims != 0 ? 0 : c.freed);
  }
}

// Under a steady load beyond the bounds every turn gives back blocks
// beyond them, and takes as many from the heap: the memory in use does not
// fall, so no trim hands its pages back for the next turn to fault in. Once
// the load ends, the trim comes.
TEST(Spares, ASteadyLoadBeyondTheBoundsIsNoBurst) {
  constexpr std::size_t kBlock = Spares::kGrain * Spares::kClasses;  // the largest kept class
  constexpr std::size_t kSwing = 2 * Spares::kKeepBytes;  // frees half of it beyond the bound
  Loop l;
  std::vector<void*> held;
  on_loop(l, [&] {
    for (int i = 0; i < 1024; ++i) held.push_back(Spares::take_bytes(kBlock));
  });
  for (int turn = 0; turn < 8; ++turn) {
    on_loop(l, [&] {
      for (std::size_t i = 0; i < kSwing; ++i) held.push_back(Spares::take_bytes(kBlock));
    });
    l.turn(std::chrono::milliseconds(0));
    on_loop(l, [&] {
      for (std::size_t i = 0; i < kSwing; ++i) {
        Spares::give_bytes(held.back(), kBlock);
        held.pop_back();
      }
    });
    l.turn(std::chrono::milliseconds(0));  // tidies before its wait
  }
  EXPECT_GE(l.spares().released(), 8 * Spares::kKeepBytes * kBlock);  // freed beyond the bounds all along
  EXPECT_EQ(l.spares().trims(), 0u);
  on_loop(l, [&] {
    for (void* p : held) Spares::give_bytes(p, kBlock);
    held.clear();
  });
  l.turn(std::chrono::milliseconds(0));
  EXPECT_EQ(l.spares().trims(), 1u);
}

// What the lists keep was given back last in the burst, from all over its
// memory: the trim frees it, so that it pins none of the pages the trim
// gives back. The lists fill again afterwards.
TEST(Spares, TrimFreesWhatTheListsKeep) {
  Loop l;
  on_loop(l, [&] {
    for (int i = 0; i < 3; ++i) Shelf::give(new Counted);
    Spares::give_bytes(Spares::take_bytes(100), 100);
  });
  EXPECT_EQ(Counted::alive, 3);
  l.turn(std::chrono::milliseconds(0));
  EXPECT_EQ(Counted::alive, 3);  // no burst: kept
  on_loop(l, [&] { l.spares().freed(Spares::kTrimAfter); });
  l.turn(std::chrono::milliseconds(0));
  EXPECT_EQ(l.spares().trims(), 1u);
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(l.spares().kept(Shelf::shelf()), 0u);
  on_loop(l, [&] {
    Shelf::give(new Counted);
    void* a = Spares::take_bytes(100);
    Spares::give_bytes(a, 100);
    EXPECT_EQ(Spares::take_bytes(100), a);  // kept again
    Spares::give_bytes(a, 100);
  });
  EXPECT_EQ(l.spares().kept(Shelf::shelf()), 1u);
}

}  // namespace
}  // namespace ug
