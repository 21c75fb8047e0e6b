// The workers' spin lock: sections under it never overlap, also when more
// threads contend than there are processors and holders lose theirs.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/spin_lock.hpp"

namespace {

TEST(SpinLock, SectionsNeverOverlap) {
  ug::SpinLock lock;
  long counter = 0;  // unguarded increments would lose some
  int inside = 0;
  bool overlapped = false;
  const unsigned threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  constexpr int kRounds = 20000;
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(threads) * kRounds);
}

TEST(SpinLock, TryLockFailsWhileHeld) {
  ug::SpinLock lock;
  lock.lock();
  bool got = true;
  std::thread([&] { got = lock.try_lock(); }).join();
  EXPECT_FALSE(got);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
