#pragma once
// Who is at the other end of a client connection: the user, group and
// process that the kernel recorded when the client connected (SO_PEERCRED),
// and the fence of -allow-uid / -allow-gid built on them.
//
// The credentials are those of the connecting process at connect(2), read
// once per connection; a client cannot change them afterwards. A peer in
// another user namespace shows with its ids as mapped into ours (an unmapped
// one as the overflow id, usually 65534), and its process id as seen from our
// pid namespace (0 when it is not visible there).
//
// May touch: the client socket it asks the kernel about (SO_PEERCRED) and the
// refusal log. Used by the front connection, the forwarder's peer header and
// start-up.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ug::front {

struct PeerCredentials {
  bool known = false;  // read from the socket; false: none could be read
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
};

// The credentials of the process that connected fd. On failure `known`
// stays false and the return value is the error number.
int read_peer_credentials(int fd, PeerCredentials& out);

// The supplementary groups of the process that connected fd (SO_PEERGROUPS),
// into `out` (replaced). Returns 0 or the error number.
int read_peer_groups(int fd, std::vector<std::uint32_t>& out);

// Holds back repeated refusal lines: at most one line a second per uid. The
// line that is let through reports how many of that uid were held back since
// the previous one. Not locked: the fence locks it.
class RefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::seconds(1);

  // A refusal of uid at `now`: true when it gets a line, with `held` set to
  // the refusals of that uid held back since its last line.
  bool note(std::uint32_t uid, Clock::time_point now, std::uint64_t& held);

  // Uids remembered; old entries with nothing held back are forgotten once
  // more than kForgetFrom are kept.
  std::size_t size() const { return by_uid_.size(); }
  static constexpr std::size_t kForgetFrom = 1024;

 private:
  struct Entry {
    Clock::time_point last;  // of the last line
    std::uint64_t held = 0;
  };
  std::unordered_map<std::uint32_t, Entry> by_uid_;
};

// The allow lists. A peer is admitted when its uid is in the user list, or
// its gid or one of its supplementary groups is in the group list; a list
// that was not given admits nobody by itself, and with neither list
// everybody is admitted. A peer whose credentials could not be read is
// refused.
class PeerFence {
 public:
  PeerFence() = default;
  PeerFence(std::vector<std::uint32_t> uids, std::vector<std::uint32_t> gids);

  // Some list was given: connections are checked.
  bool active() const { return !uids_.empty() || !gids_.empty(); }
  bool checks_groups() const { return !gids_.empty(); }

  // The decision on known credentials and the peer's supplementary groups.
  bool admits(const PeerCredentials& c, std::span<const std::uint32_t> groups) const;
  // The same for a connected socket: its groups are read only when the
  // user list did not admit it already.
  bool admits_connection(int fd, const PeerCredentials& c) const;

  // One log line for a refused connection at `now` (the time of the
  // refusing loop), held back as RefusalLimiter says. `err`: why the
  // credentials are unknown (when they are).
  void log_refusal(const PeerCredentials& c, RefusalLimiter::Clock::time_point now, int err = 0);

  // The line's text for a refusal (held: the ones held back before it).
  static std::string refusal_text(const PeerCredentials& c, int err, std::uint64_t held);

 private:
  std::vector<std::uint32_t> uids_;  // sorted
  std::vector<std::uint32_t> gids_;  // sorted
  std::mutex mu_;
  RefusalLimiter limiter_;
};

}  // namespace ug::front
