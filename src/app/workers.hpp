#pragma once
// The worker threads: one event loop per thread. Each worker accepts
// connections itself (serve_loop.hpp) and serves them to their end, so
// nothing inside one connection needs a lock.
//
// May touch: the loops and threads it makes.
//
// May touch: the worker threads and their event loops; used by the serve loop
// and the service.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "core/loop.hpp"

namespace ug::app {

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus();

class WorkerPool {
 public:
  // Opens every loop (throws std::runtime_error with the failed call and
  // its cause when one cannot be opened) and starts the threads.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // stops every loop and joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  Loop& at(std::size_t i) { return workers_[i]->loop; }

  // Where a connection that `here` accepted is served: `here`, unless
  // another worker is idle while `here` has clients, or has at least two
  // fewer than `here` (then the one with the fewest). Whichever worker is
  // idle first accepts, so a burst of connections can all land on one;
  // a few long transfers would then share one CPU.
  Loop& spread_from(Loop& here);

 private:
  struct Worker {
    Loop loop;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace ug::app
