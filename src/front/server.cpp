#include "front/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "front/connection.hpp"

namespace ug::front {

std::string unix_name_text(const char* buf) {
  // An unnamed socket leaves the path empty, an abstract name starts with a
  // zero byte: both begin with "@".
  const char* path = buf + offsetof(sockaddr_un, sun_path);
  constexpr std::size_t kMax = sizeof(sockaddr_un::sun_path);  // 108
  if (path[0] == 0) {
    std::string out(1, '@');
    out.append(path + 1, ::strnlen(path + 1, kMax - 1));
    return out;
  }
  return std::string(path, ::strnlen(path, kMax));
}

Server::Server(Settings settings, Handler& handler) : settings_(settings), handler_(handler) {}

void Server::serve(Loop& worker, int fd, std::string peer) {
  // Counted at once, so that accepts made before the worker takes it up
  // already see it there.
  worker.clients().fetch_add(1, std::memory_order_relaxed);
  worker.post([this, &worker, fd, peer = std::move(peer)]() mutable {
    worker.spawn(serve_connection(worker, fd, true, std::move(peer)));
  });
}

void Server::serve_here(Loop& loop, int fd, std::string peer) {
  loop.clients().fetch_add(1, std::memory_order_relaxed);
  try {
    loop.spawn(serve_connection(loop, fd, true, std::move(peer)));
  } catch (...) {
    // No memory for the task: it never started, so the descriptor is still ours.
    ::close(fd);
    handed_connection_ended(loop);
  }
}

awaitable<void> Server::serve_connection(Loop& loop, int fd, bool counted, std::string peer) {
  Connection c(*this, loop, fd, counted, std::move(peer));
  if (!c.ok()) co_return;
  co_await c.run();
}

}  // namespace ug::front
