#include "front/server.hpp"

#include <unistd.h>

#include "front/connection.hpp"

namespace ug::front {

Server::Server(Settings settings, Handler& handler) : settings_(settings), handler_(handler) {}

void Server::serve(Loop& worker, int fd) {
  // Counted at once, so that accepts made before the worker takes it up
  // already see it there.
  worker.clients().fetch_add(1, std::memory_order_relaxed);
  worker.post([this, &worker, fd] { worker.spawn(serve_connection(worker, fd, true)); });
}

void Server::serve_here(Loop& loop, int fd) {
  loop.clients().fetch_add(1, std::memory_order_relaxed);
  try {
    loop.spawn(serve_connection(loop, fd, true));
  } catch (...) {
    // No memory for the task: it never started, so the descriptor is still ours.
    loop.clients().fetch_sub(1, std::memory_order_relaxed);
    ::close(fd);
  }
}

awaitable<void> Server::serve_connection(Loop& loop, int fd, bool counted) {
  Connection c(*this, loop, fd, counted);
  if (!c.ok()) co_return;
  co_await c.run();
}

}  // namespace ug::front
