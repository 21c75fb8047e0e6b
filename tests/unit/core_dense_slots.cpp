// The dense slots of a worker's spares (what lives as long as a connection):
// slots apart and aligned, runs given back once empty, slots given back on
// another thread or after their loop is gone, and the heap without spares.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/dense_slots.hpp"
#include "core/loop.hpp"
#include "core/spares.hpp"
#include "core/task.hpp"
#include "support/waits.hpp"

namespace ug {
namespace {

using testsupport::on_loop;

// A task that waits for ever.
struct Never {
  bool await_ready() { return false; }
  void await_suspend(std::coroutine_handle<>) {}
  void await_resume() {}
};

std::size_t per_run(std::size_t n) { return DenseSlots::per_run(n); }

TEST(DenseSlots, SlotsAreAlignedApartAndReusedBySize) {
  struct Case {
    std::size_t n;
    bool dense;  // placed in a run (else the heap's)
  };
  const Case cases[] = {{1, true},    {8, true},     {16, true},    {24, true},   {232, true},
                        {712, true},  {4088, true},  {4089, false}, {20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Loop l;
    on_loop(l, [&] {
      const DenseSlots& d = l.spares().dense();
      std::vector<unsigned char*> got;
      for (int i = 0; i < 5; ++i) {
        auto* p = static_cast<unsigned char*>(Spares::take_dense(c.n));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        std::memset(p, i + 1, c.n);
        got.push_back(p);
      }
      EXPECT_EQ(d.slots_out(), c.dense ? 5u : 0u);
      EXPECT_EQ(d.runs(), c.dense ? 1u : 0u);
      // Nothing overlaps: every slot still holds what was written to it.
      for (int i = 0; i < 5; ++i)
        for (std::size_t k = 0; k < c.n; ++k) ASSERT_EQ(got[i][k], i + 1) << "slot " << i << " byte " << k;
      Spares::give_dense(got.back());
      void* again = Spares::take_dense(c.n);
      if (c.dense) {
        EXPECT_EQ(again, got.back());  // the slot just given back
      }
      got.back() = static_cast<unsigned char*>(again);
      for (auto* p : got) Spares::give_dense(p);
      EXPECT_EQ(d.slots_out(), 0u);
    });
  }
}

TEST(DenseSlots, RunsLeftEmptyGoBackToTheSystem) {
  const std::size_t before = DenseSlots::mapped();
  {
    Loop l;
    on_loop(l, [&] {
      const std::size_t n = 700;
      std::vector<void*> got;
      for (std::size_t i = 0; i < 4 * per_run(n) + 1; ++i) got.push_back(Spares::take_dense(n));
      EXPECT_EQ(l.spares().dense().runs(), 5u);
      EXPECT_EQ(DenseSlots::mapped(), before + 5);
      // Each run goes back as its last slot comes back, but the one being
      // filled.
      for (void* p : got) Spares::give_dense(p);
      EXPECT_EQ(l.spares().dense().runs(), 1u);
      EXPECT_EQ(DenseSlots::mapped(), before + 1);
      // A run emptied behind the owner's back (from another thread) goes
      // back with the trim after a burst.
      got.clear();
      for (std::size_t i = 0; i < 2 * per_run(n); ++i) got.push_back(Spares::take_dense(n));
      EXPECT_EQ(l.spares().dense().runs(), 2u);
      std::thread([&] {
        for (void* p : got) Spares::give_dense(p);
      }).join();
      EXPECT_EQ(l.spares().dense().slots_out(), 0u);
      l.spares().freed(Spares::kTrimAfter);
    });
    l.turn(std::chrono::milliseconds(0));
    EXPECT_EQ(l.spares().dense().runs(), 1u);
  }
  EXPECT_EQ(DenseSlots::mapped(), before);
}

TEST(DenseSlots, SlotsGivenBackOnAnotherThreadAreTakenUpByTheOwner) {
  Loop l;
  on_loop(l, [&] {
    const std::size_t n = 232;
    std::vector<void*> got;
    for (std::size_t i = 0; i < per_run(n); ++i) got.push_back(Spares::take_dense(n));
    const std::size_t mapped = DenseSlots::mapped();
    ASSERT_EQ(l.spares().dense().runs(), 1u);
    // Two threads give back half each, at once.
    const std::size_t half = got.size() / 2;
    std::thread a([&] {
      for (std::size_t i = 0; i < half; ++i) Spares::give_dense(got[i]);
    });
    std::thread b([&] {
      for (std::size_t i = half; i < got.size(); ++i) Spares::give_dense(got[i]);
    });
    a.join();
    b.join();
    EXPECT_EQ(l.spares().dense().slots_out(), 0u);
    // The run is full but for what came from afar: taken up, no new run.
    got.clear();
    for (std::size_t i = 0; i < per_run(n); ++i) got.push_back(Spares::take_dense(n));
    EXPECT_EQ(DenseSlots::mapped(), mapped);
    EXPECT_EQ(l.spares().dense().runs(), 1u);
    for (void* p : got) Spares::give_dense(p);
  });
}

TEST(DenseSlots, SlotsOutliveTheirLoop) {
  struct Case {
    const char* name;
    bool other_thread;  // given back on a thread that never ran a loop
  };
  const Case cases[] = {{"here", false}, {"on another thread", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = DenseSlots::mapped();
    std::vector<void*> got;
    {
      Loop l;
      on_loop(l, [&] {
        for (int i = 0; i < 3; ++i) got.push_back(Spares::take_dense(500));
      });
    }
    // The owner is gone; its run stays while slots of it are out.
    EXPECT_EQ(DenseSlots::mapped(), before + 1);
    std::memset(got[0], 0x5a, 500);
    auto give = [&] {
      for (void* p : got) Spares::give_dense(p);
    };
    if (c.other_thread) {
      std::thread(give).join();
    } else {
      give();
    }
    EXPECT_EQ(DenseSlots::mapped(), before);
  }
}

TEST(DenseSlots, WithoutSparesTheHeapServes) {
  ASSERT_EQ(Spares::here(), nullptr);
  const std::size_t before = DenseSlots::mapped();
  void* p = Spares::take_dense(300);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  std::memset(p, 1, 300);
  EXPECT_EQ(DenseSlots::mapped(), before);
  // Given back on a loop's thread all the same.
  Loop l;
  on_loop(l, [&] { Spares::give_dense(p); });
  EXPECT_EQ(l.spares().dense().slots_out(), 0u);
}

// A long-lived task's frame and a long-lived root's are dense slots, and
// the loop's teardown destroys a root still suspended.
TEST(DenseSlots, LongTasksLiveInSlots) {
  bool ended = false;
  struct Guard {
    bool* ended;
    ~Guard() { *ended = true; }
  };
  auto inner = []() -> LongTask<void> { co_await Never{}; };
  auto root = [](decltype(inner) inner, bool* ended) -> LongRootTask {
    Guard g{ended};
    co_await inner();
  };
  const std::size_t before = DenseSlots::mapped();
  {
    Loop l;
    on_loop(l, [&] {
      l.spawn(root(inner, &ended));
      EXPECT_EQ(l.spares().dense().slots_out(), 1u);  // the root's frame
    });
    l.turn(std::chrono::milliseconds(0));
    EXPECT_EQ(l.spares().dense().slots_out(), 2u);  // and the inner task's
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(DenseSlots::mapped(), before);
}

// Alive while a frame holds one.
struct Held {
  static inline int alive = 0;
  Held() { ++alive; }
  Held(Held&&) noexcept { ++alive; }
  ~Held() { --alive; }
};
// Starts a task as it ends.
struct StartsOnEnd {
  bool* ended;
  ~StartsOnEnd() {
    *ended = true;
    Loop::current()->spawn([](Held) -> Task<void> { co_await Never{}; }(Held{}));
  }
};

// A long-lived root torn down with its loop may start a task as it ends
// (an upstream connection going back to its pool, say): that task is torn
// down too.
TEST(DenseSlots, TeardownEndsWhatALongRootStartsAsItEnds) {
  bool root_ended = false;
  auto root = [](bool* ended) -> LongRootTask {
    StartsOnEnd s{ended};
    co_await Never{};
  };
  {
    Loop l;
    on_loop(l, [&] { l.spawn(root(&root_ended)); });
    l.turn(std::chrono::milliseconds(0));
    EXPECT_FALSE(root_ended);
  }
  EXPECT_TRUE(root_ended);
  EXPECT_EQ(Held::alive, 0);  // the task it started is gone with the loop
}

#if defined(__SANITIZE_ADDRESS__)
// A slot given back is poisoned: touching it afterwards is reported as a
// use after free would be on the heap (the two slots keep the run mapped).
TEST(DenseSlotsDeathTest, TouchAfterGiveIsReported) {
  EXPECT_DEATH(
      {
        DenseSlots d;
        void* keep = d.take(64);
        auto* p = static_cast<volatile char*>(d.take(64));
        DenseSlots::give(const_cast<char*>(p), &d);
        p[0] = 1;
        DenseSlots::give(keep, &d);
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace ug
