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

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) w->loop.stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace ug::app
