#pragma once
// The worker threads: one asio::io_context per thread, connections dealt out
// round-robin. Everything a connection does runs on its worker, so nothing
// inside one connection needs a lock.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace ug::app {

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus();

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // stops every io_context and joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The worker for the next connection. Called from the accepting thread only.
  asio::io_context& next();
  std::size_t size() const { return workers_.size(); }
  asio::io_context& at(std::size_t i) { return workers_[i]->io; }

 private:
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
};

}  // namespace ug::app
