#pragma once
// The idle pool of upstream connections, kept as one shard per worker, with
// the queue of requests waiting for a returned connection.
//
// May touch: a shard only on its worker's thread (the shard's idle count is
// also read by the others); another worker's shard only by posting to that
// worker. idle_pool.cpp states the rules.
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cancel.hpp"
#include "core/io.hpp"
#include "core/loop.hpp"
#include "upstream/conn.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

// What the exchange that used a connection last knows of it. A connection
// that served no exchange (just dialled, or taken and not used) comes back
// with the defaults.
struct LastExchange {
  bool answer_allows_reuse = true;  // the answer's framing and Connection rules allow another exchange
  bool request_sent = true;         // the whole request left, without a failure
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const Settings& s);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller's worker: the most recently returned live
  // idle one of this worker, else one taken over from another worker that
  // has some, else whichever comes first of a connection returned on this
  // worker and the caller's own dial. Fails with the dial error, or with
  // "context canceled" once `cancel` is raised. The connection comes back
  // living on the caller's worker, and only while `cancel` is not raised (a
  // connection that arrives after it goes back to the pool).
  awaitable<DialResult> obtain(Cancel* cancel);
  // The first step of obtain() as a plain call: the most recently returned
  // live idle connection of the caller's worker, or null (then obtain()).
  Rc<Conn> take_idle() { return take_local(shard_here()); }

  // Takes back a connection whose exchange is over (on the connection's home
  // worker, the caller's) and decides: handed to the oldest waiting request
  // of the worker, kept idle, or closed. True when it was kept (handed on or
  // idle); false when closed because the exchange or the connection itself
  // rules out another exchange.
  bool take_back(Rc<Conn> c, LastExchange last = {});

  // Idle connections of every worker (read without waiting; for tests and
  // the limits).
  std::size_t idle_count() const;
  // Closes every idle connection (each on its own worker).
  void close_idle();

  // Cross-worker moves so far (for the measurement at the top of idle_pool.cpp).
  std::size_t moves() const { return moves_.load(std::memory_order_relaxed); }

 private:
  struct Waiter;
  struct Shard;
  struct Steal;
  Shard& shard_here();
  Rc<Conn> take_local(Shard& sh);
  void unlist(Shard& sh, Conn& c);
  static bool idle_ended(Conn& c, bool at_take);
  awaitable<Rc<Conn>> steal(Shard& mine);
  void start_watch(const Rc<Conn>& c);
  static void on_idle_event(void* conn);
  static void idle_check(TimerNode* t);
  static awaitable<void> hand_over(std::shared_ptr<Pool> pool, Shard* sh, std::shared_ptr<Steal> req);
  static awaitable<void> dial_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> w,
                                  std::shared_ptr<Cancel> dial_cancel);

  const Settings s_;
  // Shards are made on first use by a worker and live as long as the pool.
  // The array is only appended to (under reg_mu_); readers see a prefix.
  static constexpr std::size_t kMaxShards = 256;
  std::mutex reg_mu_;
  std::array<std::atomic<Shard*>, kMaxShards> shards_{};
  std::atomic<std::size_t> nshards_{0};
  std::vector<std::unique_ptr<Shard>> owned_;  // under reg_mu_
  std::atomic<std::size_t> moves_{0};
  std::uint64_t id_ = 0;  // tells this pool from an earlier one at the same address
};

// What an idle connection's unexpected bytes mean: the upstream's request
// time-out notice ("HTTP/1.x 408"), dropped silently, or anything else, which
// is logged as an unsolicited response.
bool is_timeout_notice(std::string_view bytes);
void log_unsolicited(std::string_view bytes, std::string_view err);

}  // namespace ug::upstream
