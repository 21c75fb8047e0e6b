#pragma once
// Idle keep-alive connections of one worker, in the order their idle
// time-outs end, under one timer for the whole worker instead of one per
// connection. Every connection of a server waits the same idle time-out, so
// appending keeps each list sorted by deadline.
//
// An io_context service: it lives and dies with the worker's event loop, and
// is only ever touched from that worker's thread.
#include <chrono>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

namespace ug::front {

class IdleList;

// A connection waiting idle; linked into the list while it waits.
class IdleEntry {
 public:
  virtual ~IdleEntry() = default;
  // The idle time-out has passed while waiting.
  virtual void idle_expired() = 0;

 private:
  friend class IdleList;
  IdleEntry* prev_ = nullptr;
  IdleEntry* next_ = nullptr;
  IdleList* list_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::steady_clock::duration timeout_{};
};

class IdleList final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;

  explicit IdleList(asio::execution_context& ctx) : service(ctx) {}

  // Starts the wait of e: idle_expired() is called once `timeout` has passed
  // since now, unless remove(e) comes first. `ex` is the worker's executor.
  void add(IdleEntry& e, Clock::duration timeout, const asio::any_io_executor& ex);
  // Ends the wait of e (no-op when it is not waiting).
  void remove(IdleEntry& e);

 private:
  struct Queue {
    Clock::duration timeout;
    IdleEntry* head = nullptr;
    IdleEntry* tail = nullptr;
  };
  void shutdown() override;
  void arm();
  void on_timer();

  std::optional<asio::steady_timer> timer_;  // made on first use, on the worker
  Clock::time_point armed_for_ = Clock::time_point::max();
  std::vector<Queue> queues_;  // one per distinct idle time-out (usually one)
};

}  // namespace ug::front
