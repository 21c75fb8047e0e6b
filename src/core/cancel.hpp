#pragma once
// A one-shot cancellation signal. It can be raised from any task of the
// worker that owns it (raising twice is harmless: the first reason stays),
// awaited, observed through callbacks, and chained below a parent so that
// raising the parent raises it too.
//
// All use of one signal happens on its owner worker's thread; no lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/io.hpp"

namespace ug {

class Cancel {
  struct State {
    bool raised = false;
    Error reason;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };

 public:
  // Unregisters its callback when dropped; safe to outlive the signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    Subscription(Subscription&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (id_ == 0) return;
      if (auto s = s_.lock()) {
        auto& cb = s->callbacks;
        for (auto it = cb.begin(); it != cb.end(); ++it)
          if (it->first == id_) {
            cb.erase(it);
            break;
          }
      }
      id_ = 0;
      s_.reset();
    }

   private:
    std::weak_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  Cancel() : s_(std::make_shared<State>()) {}
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  bool raised() const { return s_->raised; }
  // The reason given by the first raise; Error::canceled() by default.
  const Error& reason() const { return s_->reason; }

  void raise(Error why = Error::canceled()) {
    auto s = s_;  // callbacks may destroy *this
    raise_state(s, why);
  }

  // Calls fn once when the signal is raised; at once if it already was.
  [[nodiscard]] Subscription on_raise(std::function<void()> fn) {
    if (s_->raised) {
      fn();
      return {};
    }
    auto id = s_->next_id++;
    s_->callbacks.emplace_back(id, std::move(fn));
    return {s_, id};
  }

  // Raising parent raises this signal with the parent's reason. The link is
  // dropped when this signal is destroyed.
  void chain_to(Cancel& parent) {
    std::weak_ptr<State> me = s_;
    parent_link_ = parent.on_raise([me, &parent] {
      if (auto s = me.lock()) raise_state(s, parent.reason());
    });
  }

  // Completes when the signal is raised (at once if it already was).
  awaitable<void> wait() {
    if (s_->raised) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, asio::steady_timer::time_point::max());
    auto sub = on_raise([&t] { t.cancel(); });
    co_await t.async_wait(use_tuple);
  }

 private:
  static void raise_state(const std::shared_ptr<State>& s, const Error& why) {
    if (s->raised) return;
    s->raised = true;
    s->reason = why;
    auto cbs = std::move(s->callbacks);
    s->callbacks.clear();
    for (auto& [id, fn] : cbs) fn();
  }

  std::shared_ptr<State> s_;
  Subscription parent_link_;
};

}  // namespace ug
