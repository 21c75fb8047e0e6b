#include "app/workers.hpp"

#include <sched.h>

namespace ug::app {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  // Every loop's descriptors are opened here, before any thread starts:
  // running out of descriptors later can only fail an accept, never a
  // worker taking up a connection.
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    Worker* raw = w.get();
    raw->thread = std::thread([raw] { raw->loop.run(); });
  }
}

Loop& WorkerPool::spread_from(Loop& here) {
  const std::uint32_t mine = here.clients().load(std::memory_order_relaxed);
  if (mine == 0) return here;
  Loop* best = &here;
  std::uint32_t fewest = mine;
  for (auto& w : workers_) {
    const std::uint32_t n = w->loop.clients().load(std::memory_order_relaxed);
    if (n < fewest) {
      fewest = n;
      best = &w->loop;
    }
  }
  if (best != &here && (fewest == 0 || fewest + 1 < mine)) return *best;
  return here;
}

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) w->loop.stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace ug::app
