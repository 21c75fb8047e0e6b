#pragma once
// A lock for the short critical sections the workers share (the upstream
// idle pool). A waiter spins for a while and then yields the processor; it
// never sleeps in the kernel. With a std::mutex a contended lock costs a
// futex wait and a futex wake, and the waiting worker is switched out and
// back in: more than the section it waits for, which is a few list
// operations and at most a system call or two.
#include <atomic>
#include <thread>

namespace ug {

class SpinLock {
 public:
  void lock() noexcept {
    unsigned spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < kSpins) {
          relax();
        } else {
          // The holder may have lost its processor: let it run.
          std::this_thread::yield();
          spins = 0;
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kSpins = 256;
  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> locked_{false};
};

}  // namespace ug
