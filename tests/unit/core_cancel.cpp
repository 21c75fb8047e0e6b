// The cancellation signal: callbacks in order and once, subscriptions that
// move, outlive their signal or are dropped while the signal is raised, and
// a signal destroyed by its own callback.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"

namespace {

using ug::Cancel;

TEST(CancelSignal, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
  Cancel c;
  std::vector<int> seen;
  auto a = c.on_raise([&] { seen.push_back(1); });
  auto b = c.on_raise([&] { seen.push_back(2); });
  // A callable too large to be kept in place still works.
  std::array<char, 200> big{};
  big[0] = 'x';
  auto d = c.on_raise([&seen, big] { seen.push_back(big[0] == 'x' ? 3 : -1); });
  EXPECT_FALSE(c.raised());
  c.raise(ug::Error::other("first"));
  c.raise(ug::Error::other("second"));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c.reason().text, "first");
  auto late = c.on_raise([&] { seen.push_back(4); });
  EXPECT_EQ(seen.back(), 4);

  Cancel plain;
  plain.raise();
  EXPECT_TRUE(plain.reason().is_canceled());
  EXPECT_EQ(plain.reason().text, "context canceled");
}

TEST(CancelSignal, MovedAndDroppedSubscriptions) {
  Cancel c;
  int fired = 0;
  std::vector<Cancel::Subscription> subs;
  // Growing the vector moves every subscription already in it.
  for (int i = 0; i < 20; ++i) subs.push_back(c.on_raise([&fired] { ++fired; }));
  Cancel::Subscription moved = std::move(subs[3]);
  subs[5].reset();
  subs.erase(subs.begin() + 7);  // moves the ones after it down
  Cancel::Subscription assigned = c.on_raise([&fired] { fired += 100; });
  assigned = std::move(subs[0]);  // drops the +100 callback, takes over subs[0]
  c.raise();
  // 20 callbacks, less the reset one and the erased one.
  EXPECT_EQ(fired, 18);
}

// Subscribing into a subscription that is held already: it lets go of its
// old signal and callback, and takes the new one where it stands.
TEST(CancelSignal, SubscribingInPlaceReplacesWhatTheSubscriptionHeld) {
  Cancel first, second;
  int old_fired = 0, new_fired = 0;
  Cancel::Subscription s = first.on_raise([&old_fired] { ++old_fired; });
  Cancel::Subscription other = second.on_raise([&new_fired] { new_fired += 10; });
  second.on_raise(s, [&new_fired] { ++new_fired; });
  first.raise();
  EXPECT_EQ(old_fired, 0);
  // A callable too large to be kept in place, into the same subscription.
  std::array<char, 200> big{};
  big[0] = 'y';
  second.on_raise(s, [&new_fired, big] { new_fired += big[0] == 'y' ? 100 : -1; });
  second.raise();
  EXPECT_EQ(new_fired, 110);
  // A raised signal calls at once, and the subscription stays empty.
  int late = 0;
  second.on_raise(s, [&late] { ++late; });
  EXPECT_EQ(late, 1);
  s.reset();
  EXPECT_EQ(late, 1);
}

TEST(CancelSignal, SubscriptionOutlivesTheSignal) {
  int fired = 0;
  Cancel::Subscription keep;
  {
    Cancel c;
    keep = c.on_raise([&fired] { ++fired; });
  }
  keep.reset();
  Cancel::Subscription moved = std::move(keep);
  EXPECT_EQ(fired, 0);
}

TEST(CancelSignal, CallbacksThatDropOthersOrTheSignalItself) {
  {
    // The first callback drops the second, which then never runs.
    Cancel c;
    std::optional<Cancel::Subscription> second;
    int ran = 0;
    auto first = c.on_raise([&] {
      ++ran;
      second.reset();
    });
    second.emplace(c.on_raise([&] { ran += 10; }));
    auto third = c.on_raise([&] { ran += 100; });
    c.raise();
    EXPECT_EQ(ran, 101);
  }
  {
    // A callback that destroys the signal it belongs to ends the raise.
    auto c = std::make_unique<Cancel>();
    int ran = 0;
    auto first = c->on_raise([&] {
      ++ran;
      c.reset();
    });
    auto second = c->on_raise([&] { ran += 10; });
    c->raise();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(c, nullptr);
  }
  {
    // A callback that drops its own subscription.
    Cancel c;
    std::optional<Cancel::Subscription> self;
    std::string text = "kept alive while it runs";
    std::string seen;
    self.emplace(c.on_raise([&, text] {
      self.reset();
      seen = text;
    }));
    c.raise();
    EXPECT_EQ(seen, "kept alive while it runs");
  }
}

TEST(CancelSignal, ChainsCarryTheReasonAndComeApartCleanly) {
  Cancel grand;
  Cancel parent;
  parent.chain_to(grand);
  auto child = std::make_unique<Cancel>();
  child->chain_to(parent);
  int fired = 0;
  auto sub = child->on_raise([&] { ++fired; });
  grand.raise(ug::Error::other("gone"));
  EXPECT_TRUE(parent.raised());
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(child->reason().text, "gone");
  // A child chained to a signal already raised is raised at once.
  Cancel late;
  late.chain_to(parent);
  EXPECT_TRUE(late.raised());
  EXPECT_EQ(late.reason().text, "gone");
  // A parent that dies before its child leaves the child sound.
  auto p2 = std::make_unique<Cancel>();
  Cancel c2;
  c2.chain_to(*p2);
  p2.reset();
  c2.raise();
  EXPECT_TRUE(c2.reason().is_canceled());
}

}  // namespace
