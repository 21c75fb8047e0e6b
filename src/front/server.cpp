#include "front/server.hpp"

#include <unistd.h>

#include "front/connection.hpp"

namespace ug::front {

Server::Server(Settings settings, Handler& handler) : settings_(settings), handler_(handler) {}

void Server::serve(Loop& worker, int fd) {
  worker.post([this, &worker, fd] { worker.spawn(serve_connection(worker, fd)); });
}

awaitable<void> Server::serve_connection(Loop& loop, int fd) {
  Connection c(*this, loop, fd);
  if (!c.ok()) co_return;
  co_await c.run();
}

}  // namespace ug::front
