#include "app/workers.hpp"

#include <latch>

#include <sched.h>

#include <asio/post.hpp>

#include <asio/steady_timer.hpp>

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
  // The pool is ready once every worker has gone round its loop once, so
  // nothing of a worker's first start is left to happen while serving.
  std::latch running(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    // asio opens a context's reactor descriptors (epoll, eventfd, timerfd)
    // at the first timer or socket. Opening them now means that running out
    // of descriptors later can only fail an accept, never a worker taking up
    // a connection.
    { asio::steady_timer warm(w->io); }
    asio::post(w->io, [&running] { running.count_down(); });
    Worker* raw = w.get();
    w->thread = std::thread([raw] { raw->io.run(); });
    workers_.push_back(std::move(w));
  }
  running.wait();
}

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

asio::io_context& WorkerPool::next() {
  asio::io_context& io = workers_[next_]->io;
  next_ = (next_ + 1) % workers_.size();
  return io;
}

}  // namespace ug::app
