#include "front/peer.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <sys/socket.h>

#include "core/log.hpp"
#include "core/syserr.hpp"

namespace ug::front {

int read_peer_credentials(int fd, PeerCredentials& out) {
  out = PeerCredentials{};
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return errno;
  if (len != sizeof cr) return EINVAL;
  out.known = true;
  out.uid = cr.uid;
  out.gid = cr.gid;
  out.pid = cr.pid;
  return 0;
}

int read_peer_groups(int fd, std::vector<std::uint32_t>& out) {
  static_assert(sizeof(gid_t) == sizeof(std::uint32_t));
  // Most processes have a few groups; the kernel says how much room more
  // take (ERANGE with the size needed), which a second try then has. The
  // groups of a connection never change, so a third try is only for a
  // kernel that keeps asking.
  out.resize(32);
  for (int attempt = 0; attempt < 3; ++attempt) {
    socklen_t len = static_cast<socklen_t>(out.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.data(), &len) == 0) {
      out.resize(len / sizeof(gid_t));
      return 0;
    }
    if (errno != ERANGE || len <= out.size() * sizeof(gid_t)) {
      int e = errno;
      out.clear();
      return e;
    }
    out.resize(len / sizeof(gid_t) + 1);
  }
  out.clear();
  return ERANGE;
}

bool RefusalLimiter::note(std::uint32_t uid, Clock::time_point now, std::uint64_t& held) {
  held = 0;
  if (by_uid_.size() >= kForgetFrom) {
    // Uids with nothing to report and no recent line need no entry.
    std::erase_if(by_uid_, [&](const auto& kv) { return kv.second.held == 0 && now - kv.second.last >= kInterval; });
  }
  auto [it, fresh] = by_uid_.try_emplace(uid);
  Entry& e = it->second;
  if (!fresh && now - e.last < kInterval) {
    ++e.held;
    return false;
  }
  held = e.held;
  e.held = 0;
  e.last = now;
  return true;
}

PeerFence::PeerFence(std::vector<std::uint32_t> uids, std::vector<std::uint32_t> gids)
    : uids_(std::move(uids)), gids_(std::move(gids)) {
  std::sort(uids_.begin(), uids_.end());
  std::sort(gids_.begin(), gids_.end());
}

bool PeerFence::admits(const PeerCredentials& c, std::span<const std::uint32_t> groups) const {
  if (!active()) return true;
  if (!c.known) return false;
  if (std::binary_search(uids_.begin(), uids_.end(), c.uid)) return true;
  if (gids_.empty()) return false;
  if (std::binary_search(gids_.begin(), gids_.end(), c.gid)) return true;
  return std::any_of(groups.begin(), groups.end(),
                     [&](std::uint32_t g) { return std::binary_search(gids_.begin(), gids_.end(), g); });
}

bool PeerFence::admits_connection(int fd, const PeerCredentials& c) const {
  if (admits(c, {})) return true;
  if (!c.known || gids_.empty()) return false;
  std::vector<std::uint32_t> groups;
  // Groups that cannot be read admit nobody; the uid and gid already failed.
  if (read_peer_groups(fd, groups) != 0) return false;
  return admits(c, groups);
}

std::string PeerFence::refusal_text(const PeerCredentials& c, int err, std::uint64_t held) {
  std::string s;
  if (c.known) {
    s = "refused connection from uid " + std::to_string(c.uid) + " (pid " + std::to_string(c.pid) +
        "): not allowed by -allow-uid or -allow-gid";
  } else {
    s = "refused connection: its user is unknown: getsockopt SO_PEERCRED: " + sys_error_text(err);
  }
  if (held > 0) s += "; " + std::to_string(held) + " more held back since the last line for this user";
  return s;
}

void PeerFence::log_refusal(const PeerCredentials& c, RefusalLimiter::Clock::time_point now, int err) {
  // Unknown credentials share one entry of their own.
  const std::uint32_t key = c.known ? c.uid : 0xffffffffu;
  std::uint64_t held = 0;
  {
    std::lock_guard lk(mu_);
    if (!limiter_.note(key, now, held)) return;
  }
  log_line(refusal_text(c, err, held));
}

}  // namespace ug::front
