#include "front/server.hpp"

#include <unistd.h>

#include "front/connection.hpp"

namespace ug::front {

Server::Server(Settings settings, Handler& handler) : settings_(settings), handler_(handler) {}

void Server::serve(Loop& worker, int fd) {
  worker.post([this, &worker, fd] { worker.spawn(serve_connection(worker, fd)); });
}

void Server::serve_here(Loop& loop, int fd) {
  try {
    loop.spawn(serve_connection(loop, fd));
  } catch (...) {
    // No memory for the task: it never started, so the descriptor is still ours.
    ::close(fd);
  }
}

awaitable<void> Server::serve_connection(Loop& loop, int fd) {
  Connection c(*this, loop, fd);
  if (!c.ok()) co_return;
  co_await c.run();
}

}  // namespace ug::front
