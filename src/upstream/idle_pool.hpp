#pragma once
// The idle pool of upstream connections, shared by every worker, with its
// queue of requests waiting for a returned connection.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "core/cancel.hpp"
#include "core/spin_lock.hpp"
#include "core/io.hpp"
#include "upstream/conn.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const Settings& s) : s_(s) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller's worker: the most recently returned live
  // idle one, else whichever comes first of a connection returned by another
  // exchange and the caller's own dial. Fails with the dial error, or with
  // "context canceled" once `cancel` is raised. The connection comes back
  // living on the caller's worker.
  awaitable<DialResult> obtain(Cancel* cancel);

  // Returns a connection whose exchange is over (on the connection's home
  // worker): handed to the oldest waiting request, kept idle, or closed.
  void put(std::shared_ptr<Conn> c);

  std::size_t idle_count() const;
  // Closes every idle connection (each on its own worker).
  void close_idle();

 private:
  struct Waiter;
  awaitable<std::shared_ptr<Conn>> take_idle(const asio::any_io_executor& ex);
  void on_idle_event(const std::shared_ptr<Conn>& c, std::uint64_t gen, bool readable);
  static awaitable<void> dial_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> w,
                                  std::shared_ptr<Cancel> dial_cancel, Cancel::Subscription link);

  const Settings s_;
  // Shared by every worker; held only for list operations.
  mutable SpinLock mu_;
  // Oldest returned first; the back is taken first.
  std::vector<std::shared_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// What an idle connection's unexpected bytes mean: the upstream's request
// time-out notice ("HTTP/1.x 408"), dropped silently, or anything else, which
// is logged as an unsolicited response.
bool is_timeout_notice(std::string_view bytes);
void log_unsolicited(std::string_view bytes, std::string_view err);

}  // namespace ug::upstream
