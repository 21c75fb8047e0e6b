#pragma once
// A place where one task waits to be woken by another task of the same
// event loop, optionally with a time limit.
//
// May touch: its own timer node on the waiting task's loop. Used only on
// that loop's thread; another thread wakes a waiter by posting notify() to
// the loop.
//
// notify() with nobody waiting does nothing (it is not remembered): the
// waiter tests its condition before it waits and again after it wakes.
#include <coroutine>
#include <utility>

#include "core/loop.hpp"

namespace ug {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    if (node_.armed()) loop_->disarm(node_);
  }

  bool waiting() const { return static_cast<bool>(h_); }

  // Resumes the waiting task in a later step of the loop.
  void notify() {
    if (!h_) return;
    if (node_.armed()) loop_->disarm(node_);
    loop_->schedule(std::exchange(h_, {}));
  }

  // Suspends until notify(), or until `until` passes (loop time); true when
  // woken by notify().
  auto wait(Clock::time_point until = kNoDeadline) {
    struct Wait {
      Waker* w;
      Clock::time_point until;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        w->loop_ = Loop::current();
        w->h_ = h;
        w->timed_out_ = false;
        if (until != kNoDeadline) {
          w->node_.owner = w;
          w->node_.fire = [](TimerNode* t) {
            Waker* self = static_cast<Node*>(t)->owner;
            self->timed_out_ = true;
            self->loop_->schedule(std::exchange(self->h_, {}));
          };
          w->loop_->arm(w->node_, until);
        }
      }
      bool await_resume() noexcept { return !w->timed_out_; }
    };
    return Wait{this, until};
  }

 private:
  struct Node : TimerNode {
    Waker* owner = nullptr;
  };
  Loop* loop_ = nullptr;
  std::coroutine_handle<> h_;
  Node node_;
  bool timed_out_ = false;
};

}  // namespace ug
