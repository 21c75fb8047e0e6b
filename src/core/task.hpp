#pragma once
// The coroutine task type every operation of a connection runs as.
//
// May touch: only the coroutine frames it creates, and the byte blocks of
// this thread's spares (core/spares.hpp) they live in. Knows nothing of
// sockets or the event loop.
//
// A Task<T> is lazy: nothing runs until it is awaited (or handed to spawn()).
// A Task<void> made with no coroutine (Task<void>{}) has ended already and
// costs no frame.
// Awaiting it runs it at once; if it ends without suspending the awaiter
// simply goes on, otherwise its end resumes the awaiter by symmetric
// transfer; an exception it throws comes out of the co_await. A Task owns its
// frame until it is awaited or spawned; dropping an unstarted one frees it.
//
// Frames come from the byte blocks of the worker's spares, in size classes,
// so a worker in steady state allocates no memory for the dozen nested tasks
// of a request: each size is taken from the spares and given back to them.
// A LongTask's frame (one that lives as long as a connection) is a dense
// slot of the spares instead, apart from the request memory.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/spares.hpp"

namespace ug {

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  bool inline_start = false;  // started by its awaiter's await_suspend, not yet suspended
  bool done = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto& p = h.promise();
      p.done = true;
      // Ended without ever suspending: back into the awaiter's
      // await_suspend, which lets the awaiter go on without a transfer.
      if (p.inline_start) return std::noop_coroutine();
      return p.continuation ? p.continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// An awaiter's await_suspend: runs the task right here until it first
// suspends or ends. A task that ends at once lets the caller go on without
// suspending (false), so a loop of operations that finish at once never
// deepens the stack.
template <class P>
bool start_inline(std::coroutine_handle<P> h, std::coroutine_handle<> caller) noexcept {
  auto& p = h.promise();
  p.continuation = caller;
  p.inline_start = true;
  h.resume();
  if (p.done) return false;
  p.inline_start = false;
  return true;
}

}  // namespace task_detail

// An allocator drawing on the same spares as task frames, for the
// small objects a request makes and drops (allocate_shared, class-level new).
template <class T>
struct CachedAlloc {
  using value_type = T;
  CachedAlloc() = default;
  template <class U>
  CachedAlloc(const CachedAlloc<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(Spares::take_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { Spares::give_bytes(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CachedAlloc<U>&) const { return true; }
};

// Class-level new and delete from the worker's spares (derive from it).
struct CachedNew {
  static void* operator new(std::size_t n) { return Spares::take_bytes(n); }
  // Sized: with a virtual destructor, the size of the object being deleted.
  static void operator delete(void* p, std::size_t n) noexcept { Spares::give_bytes(p, n); }
};

namespace task_detail {

// The value a task of type T hands to its awaiter; none for void.
template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};
template <>
struct ValuePromise<void> : PromiseBase {
  void return_void() {}
  void take() {}
};

// Where a coroutine frame lives: the worker's size-class blocks, or for one
// that lives as long as a connection a dense slot of the spares.
template <bool LongLived>
struct FrameMemory {
  static void* operator new(std::size_t n) {
    if constexpr (LongLived) return Spares::take_dense(n);
    return Spares::take_bytes(n);
  }
  static void operator delete(void* p, std::size_t n) noexcept {
    if constexpr (LongLived) {
      Spares::give_dense(p);
    } else {
      Spares::give_bytes(p, n);
    }
  }
};

}  // namespace task_detail

template <class T = void, bool LongLived = false>
class [[nodiscard]] Task {
 public:
  struct promise_type : task_detail::ValuePromise<T>, task_detail::FrameMemory<LongLived> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  // A Task<void> with no coroutine (the default one) has ended already:
  // awaiting it goes on at once. A function whose work mostly needs no
  // waiting returns one and leaves the rest to a coroutine, so its common
  // case costs no frame.
  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> h;
      bool await_ready() noexcept {
        if constexpr (std::is_void_v<T>) return !h;
        return false;
      }
      bool await_suspend(std::coroutine_handle<> caller) noexcept {
        return task_detail::start_inline(h, caller);
      }
      T await_resume() {
        if constexpr (std::is_void_v<T>) {
          if (!h) return;
        }
        if (h.promise().error) std::rethrow_exception(h.promise().error);
        return h.promise().take();
      }
    };
    return Awaiter{h_};
  }
  auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

  std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A task whose frame lives as long as a connection (its request loop): a
// dense slot of the worker's spares, apart from the request memory.
template <class T = void>
using LongTask = Task<T, true>;

namespace task_detail {

// A link in the list of tasks an event loop started (see Loop::spawn).
struct RootLink {
  RootLink* prev = this;
  RootLink* next = this;
  void unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
  void insert_after(RootLink& at) noexcept {
    next = at.next;
    prev = &at;
    at.next->prev = this;
    at.next = this;
  }
};

// The frame that owns a spawned task: it awaits the task and frees itself
// when the task ends. An exception that escapes a spawned task ends the
// process, as nothing is there to take it. A long-lived one (LongRootTask)
// is a dense slot of the spares, as a LongTask's frame.
template <bool LongLived>
struct BasicDetached {
  struct promise_type : FrameMemory<LongLived> {
    RootLink link;  // listed by the loop that started it, while it lives
    ~promise_type() { link.unlink(); }
    BasicDetached get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;

  // Destroys every task listed at `roots` (a loop's teardown).
  static void destroy_all(RootLink& roots) noexcept {
    while (roots.next != &roots) {
      auto* p = reinterpret_cast<promise_type*>(reinterpret_cast<char*>(roots.next) - offsetof(promise_type, link));
      std::coroutine_handle<promise_type>::from_promise(*p).destroy();
    }
  }
};
using Detached = BasicDetached<false>;

inline Detached run_detached(Task<void> t) { co_await std::move(t); }

}  // namespace task_detail

// A coroutine that is its own root: written as a function returning
// RootTask, it runs when its loop starts it (Loop::spawn) and frees its
// frame at its end. It spares the frame detach() puts around a Task, for
// a step started often (an idle watch). An exception escaping it ends the
// process.
using RootTask = task_detail::Detached;
// The same for a root that lives as long as a connection: its frame is a
// dense slot of the worker's spares, apart from the request memory.
using LongRootTask = task_detail::BasicDetached<true>;

// The handle that starts a task on its own: resuming it runs the task until
// its first suspension; the frames free themselves when the task ends.
// Event loops wrap this as Loop::spawn.
inline std::coroutine_handle<> detach(Task<void> t) { return task_detail::run_detached(std::move(t)).h; }
// The same, listed at `roots` until it ends (the loop's list of its tasks).
inline std::coroutine_handle<> detach(Task<void> t, task_detail::RootLink& roots) {
  auto h = task_detail::run_detached(std::move(t)).h;
  h.promise().link.insert_after(roots);
  return h;
}

}  // namespace ug
