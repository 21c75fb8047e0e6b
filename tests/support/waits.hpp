#pragma once
// Bounded waits for the C++ tests: a pause and a polled condition as tasks
// on an event loop (core/loop.hpp), a polled condition for a thread that
// runs no loop, and a plain function run on a loop to its end. Every wait ends by its bound. Used by the harnesses and the
// tests built on them.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/io.hpp"
#include "core/loop.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// A pause of a task on the loop, which goes on serving others meanwhile.
inline ug::awaitable<void> pause(std::chrono::milliseconds d) { co_await ug::sleep_for(d); }

// Polls cond every millisecond on the loop until it holds (true) or the
// bound passes (false).
inline ug::awaitable<bool> wait_for(std::function<bool()> cond, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await pause(1ms);
  }
  co_return true;
}

// The same from a thread that runs no loop: polls every 2 ms.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Runs f on the loop to its end (the loop's spares are this thread's while
// it runs).
template <class F>
void on_loop(ug::Loop& l, F f) {
  ug::block_on(l, [](F f) -> ug::Task<void> {
    f();
    co_return;
  }(std::move(f)));
}

}  // namespace testsupport
