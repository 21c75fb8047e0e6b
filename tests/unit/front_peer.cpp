// Who is at the other end: the credentials the kernel reports, the fence of
// the allow lists, and how its log lines are held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "front/peer.hpp"

namespace {

using namespace std::chrono_literals;
using ug::front::PeerCredentials;
using ug::front::PeerFence;
using ug::front::RefusalLimiter;
using Ids = std::vector<std::uint32_t>;

PeerCredentials cred(std::uint32_t uid, std::uint32_t gid, std::int32_t pid = 7) { return {true, uid, gid, pid}; }

// With both lists empty the fence is off and admits even unknown credentials. Once either list has
// an entry, unknown credentials are refused, and a known peer needs its uid in the user list, or
// its gid or a supplementary group in the group list. User and group numbers do not match across:
// uid 2001 gains nothing from group 2001 being listed.
TEST(PeerFence, Decisions) {
  const struct {
    const char* name;
    Ids uids, gids;
    PeerCredentials peer;
    Ids groups;  // supplementary
    bool admitted;
  } cases[] = {
      {"no lists: anyone", {}, {}, cred(5, 5), {}, true},
      {"no lists: unknown credentials too", {}, {}, PeerCredentials{}, {}, true},
      {"uid listed", {1001, 0}, {}, cred(0, 50), {}, true},
      {"uid not listed", {1001}, {}, cred(1002, 1001), {1001}, false},
      {"user list only: its groups do not count", {1001}, {}, cred(1002, 1001), {}, false},
      {"gid listed", {}, {2001}, cred(5, 2001), {}, true},
      {"supplementary group listed", {}, {2001, 2002}, cred(5, 5), {9, 2002}, true},
      {"no group listed", {}, {2001}, cred(2001, 5), {6, 7}, false},
      {"both lists: the user list admits", {1001}, {2001}, cred(1001, 5), {}, true},
      {"both lists: the group list admits", {1001}, {2001}, cred(5, 5), {2001}, true},
      {"both lists: neither admits", {1001}, {2001}, cred(5, 5), {6}, false},
      {"unknown credentials are refused", {0}, {0}, PeerCredentials{}, {0}, false},
  };
  for (const auto& c : cases) {
    PeerFence f(c.uids, c.gids);
    EXPECT_EQ(f.active(), !c.uids.empty() || !c.gids.empty()) << c.name;
    EXPECT_EQ(f.admits(c.peer, c.groups), c.admitted) << c.name;
  }
}

// The second runs from the last line written, not from the last refusal. Uid 1001 gets a line at 0
// ms, is held back at 10 and 999, and at 1000 gets a line that reports 2. The refusal at 1001 ms
// counts towards the next line, at 5000, and by 7000 nothing is left to report.
TEST(PeerFence, LimiterHoldsBackRepeatsPerUid) {
  RefusalLimiter lim;
  const auto t0 = RefusalLimiter::Clock::time_point{} + 1000s;
  // (uid, time after t0, gets a line, held back before it)
  const struct {
    std::uint32_t uid;
    std::chrono::milliseconds at;
    bool line;
    std::uint64_t held;
  } steps[] = {
      {1001, 0ms, true, 0},    {1001, 10ms, false, 0},  {1001, 999ms, false, 0},
      {1002, 500ms, true, 0},  // another uid has its own second
      {1001, 1000ms, true, 2}, {1001, 1001ms, false, 0}, {1002, 1400ms, false, 0},
      {1002, 1500ms, true, 1}, {1001, 5000ms, true, 1},  {1001, 7000ms, true, 0},
  };
  for (const auto& s : steps) {
    // 99 is a count no step expects, so a line that leaves held unset fails the check.
    std::uint64_t held = 99;
    EXPECT_EQ(lim.note(s.uid, t0 + s.at, held), s.line) << s.uid << " at " << s.at.count();
    if (s.line) {
      EXPECT_EQ(held, s.held) << s.uid << " at " << s.at.count();
    }
  }
}

TEST(PeerFence, LimiterForgetsOldUidsButNotWhatItHeldBack) {
  RefusalLimiter lim;
  const auto t0 = RefusalLimiter::Clock::time_point{} + 1000s;
  std::uint64_t held = 0;
  // uid 1 has one held back; then many uids come and go.
  EXPECT_TRUE(lim.note(1, t0, held));
  EXPECT_FALSE(lim.note(1, t0 + 1ms, held));
  // The integer division comes first, so uids arrive in groups of at most kForgetFrom that share
  // one time, each group 1.5 s after the one before. That is past the one-second window, so the
  // earlier uids can be forgotten.
  for (std::uint32_t u = 100; u < 100 + 3 * RefusalLimiter::kForgetFrom; ++u)
    EXPECT_TRUE(lim.note(u, t0 + 2s + std::chrono::milliseconds(u / RefusalLimiter::kForgetFrom * 1500), held));
  // Three times kForgetFrom uids have been noted besides uid 1, so the bound holds only if some
  // were dropped.
  EXPECT_LE(lim.size(), 2 * RefusalLimiter::kForgetFrom + 1);
  // Uid 1 still has a refusal to report, so its count must outlive the clearing; otherwise this
  // line would say 0.
  EXPECT_TRUE(lim.note(1, t0 + 10s, held));
  EXPECT_EQ(held, 1u);
}

// The second argument is the error number that explains unknown credentials, the third the count
// of lines held back, which adds nothing to the text when it is 0.
TEST(PeerFence, RefusalText) {
  EXPECT_EQ(PeerFence::refusal_text(cred(1001, 5, 4242), 0, 0),
            "refused connection from uid 1001 (pid 4242): not allowed by -allow-uid or -allow-gid");
  EXPECT_EQ(PeerFence::refusal_text(cred(1001, 5, 4242), 0, 3),
            "refused connection from uid 1001 (pid 4242): not allowed by -allow-uid or -allow-gid; "
            "3 more held back since the last line for this user");
  EXPECT_EQ(PeerFence::refusal_text(PeerCredentials{}, ENOTCONN, 0),
            "refused connection: its user is unknown: getsockopt SO_PEERCRED: transport endpoint is not connected");
}

// Both ends are made by this process, so the kernel must report its own effective ids and pid.
TEST(PeerCredentials, ReadFromASocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  PeerCredentials c;
  EXPECT_EQ(ug::front::read_peer_credentials(sv[0], c), 0);
  EXPECT_TRUE(c.known);
  EXPECT_EQ(c.uid, ::geteuid());
  EXPECT_EQ(c.gid, ::getegid());
  EXPECT_EQ(c.pid, ::getpid());

  std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)));
  mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
  // Old entries are put in first so that the test sees them replaced, not added to.
  std::vector<std::uint32_t> groups = {1, 2, 3};
  EXPECT_EQ(ug::front::read_peer_groups(sv[0], groups), 0);
  std::sort(mine.begin(), mine.end());
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, std::vector<std::uint32_t>(mine.begin(), mine.end()));
  ::close(sv[0]);
  ::close(sv[1]);

  // No socket: nothing known.
  PeerCredentials none;
  EXPECT_NE(ug::front::read_peer_credentials(-1, none), 0);
  EXPECT_FALSE(none.known);
}

}  // namespace
