#pragma once
// A one-shot cancellation signal. It can be raised from any task of the
// worker that owns it (raising twice is harmless: the first reason stays),
// awaited, observed through callbacks, and chained below a parent so that
// raising the parent raises it too.
//
// All use of one signal happens on its owner worker's thread; no lock.
//
// Nothing here allocates on the way of a request: a subscription is itself
// the list node of its callback, which it keeps inline (a callable too large
// for that lives on the heap), and the usual reason, "context canceled", is
// one shared value rather than a text made at each raise.
//
// May touch: its own waiters and callbacks on the owning worker's loop; no
// sockets. Used by every module above core.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <coroutine>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/loop.hpp"

namespace ug {

namespace cancel_detail {

// A move-only void() callable kept in place when it is small.
class Callback {
 public:
  // Room for two pointers: a smart pointer, or a reference and a pointer,
  // which is what the signal's users capture.
  static constexpr std::size_t kInline = 2 * sizeof(void*);

  Callback() = default;
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, Callback>)
  explicit Callback(F&& f) {
    put(std::forward<F>(f));
  }
  // Drops what it held and keeps f, made in place.
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, Callback>)
  void emplace(F&& f) {
    reset();
    put(std::forward<F>(f));
  }
  Callback(Callback&& o) noexcept : ops_(o.ops_) {
    if (ops_) {
      ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
  }
  Callback& operator=(Callback&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) {
        ops_->move(o.buf_, buf_);
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { reset(); }

  void operator()() { ops_->call(buf_); }
  void reset() {
    if (ops_) {
      ops_->destroy(buf_);
      ops_ = nullptr;
    }
  }

 private:
  template <class F, class D = std::decay_t<F>>
  void put(F&& f) {
    if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(void*) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kOps<D>;
    } else {
      ::new (static_cast<void*>(buf_)) Boxed<D>{new D(std::forward<F>(f))};
      ops_ = &kOps<Boxed<D>>;
    }
  }

  template <class D>
  struct Boxed {
    D* p;
    Boxed(D* q) : p(q) {}
    Boxed(Boxed&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~Boxed() { delete p; }
    void operator()() { (*p)(); }
  };
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to);  // constructs at `to`, destroys `from`
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops kOps{
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); },
  };

  alignas(void*) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace cancel_detail

class Cancel {
 public:
  // Unregisters its callback when dropped; safe to outlive the signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept { take_place_of(o); }
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        take_place_of(o);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
      if (owner_) owner_->unlink(this);
      fn_.reset();
    }

   private:
    friend class Cancel;
    void take_place_of(Subscription& o) {
      fn_ = std::move(o.fn_);
      owner_ = std::exchange(o.owner_, nullptr);
      if (!owner_) return;
      prev_ = std::exchange(o.prev_, nullptr);
      next_ = std::exchange(o.next_, nullptr);
      (prev_ ? prev_->next_ : owner_->head_) = this;
      (next_ ? next_->prev_ : owner_->tail_) = this;
    }

    Cancel* owner_ = nullptr;  // set while listed
    Subscription* prev_ = nullptr;
    Subscription* next_ = nullptr;
    cancel_detail::Callback fn_;
  };

  Cancel() = default;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() {
    if (dead_) *dead_ = true;
    while (head_) unlink(head_);
  }

  bool raised() const { return raised_; }
  // The reason given by the first raise; Error::canceled() by default.
  const Error& reason() const { return reason_ ? *reason_ : canceled_reason(); }

  void raise() { raise_with(nullptr); }
  void raise(Error why) {
    if (raised_) return;
    // The usual reason needs no copy of its own.
    if (!(why.is_canceled() && why.text == canceled_reason().text)) reason_ = std::make_unique<Error>(std::move(why));
    raise_with(nullptr);
  }

  // Calls fn once when the signal is raised; at once if it already was.
  template <class F>
  [[nodiscard]] Subscription on_raise(F&& fn) {
    Subscription s;
    on_raise(s, std::forward<F>(fn));
    return s;  // moved out: the node follows to its new place
  }
  // The same into `s`, which first drops what it held: the node is listed
  // where it stays, with nothing moved.
  template <class F>
  void on_raise(Subscription& s, F&& fn) {
    s.reset();
    if (raised_) {
      fn();
      return;
    }
    s.fn_.emplace(std::forward<F>(fn));
    s.owner_ = this;
    s.prev_ = tail_;
    (tail_ ? tail_->next_ : head_) = &s;
    tail_ = &s;
  }

  // Raising parent raises this signal with the parent's reason. The link is
  // dropped when this signal is destroyed.
  void chain_to(Cancel& parent) {
    parent.on_raise(parent_link_, [this, &parent] { raise_with(&parent); });
  }

  // Completes when the signal is raised (at once if it already was). The
  // waiter resumes in a later step of its event loop, never inside raise().
  auto wait() {
    struct Wait {
      Cancel* c;
      Subscription sub;
      bool await_ready() const noexcept { return c->raised(); }
      void await_suspend(std::coroutine_handle<> h) {
        Loop* l = Loop::current();
        sub = c->on_raise([l, h] { l->schedule(h); });
      }
      void await_resume() noexcept {}
    };
    return Wait{this, {}};
  }

 private:
  static const Error& canceled_reason() {
    static const Error e = Error::canceled();
    return e;
  }

  void unlink(Subscription* s) {
    (s->prev_ ? s->prev_->next_ : head_) = s->next_;
    (s->next_ ? s->next_->prev_ : tail_) = s->prev_;
    s->prev_ = s->next_ = nullptr;
    s->owner_ = nullptr;
  }

  // Raises with the reason of `from` (a parent), or the one already set.
  void raise_with(const Cancel* from) {
    if (raised_) return;
    raised_ = true;
    if (from && from->reason_) reason_ = std::make_unique<Error>(*from->reason_);
    // Callbacks may destroy this signal, their own subscription or others.
    bool dead = false;
    dead_ = &dead;
    while (head_) {
      Subscription* s = head_;
      unlink(s);
      cancel_detail::Callback fn = std::move(s->fn_);
      fn();
      if (dead) return;
    }
    dead_ = nullptr;
  }

  Subscription* head_ = nullptr;
  Subscription* tail_ = nullptr;
  std::unique_ptr<Error> reason_;  // only for a reason other than the usual
  bool* dead_ = nullptr;           // set while callbacks run
  bool raised_ = false;
  Subscription parent_link_;
};

}  // namespace ug
