#include "front/server.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "front/connection.hpp"

namespace ug::front {

Server::Server(Settings settings, Handler& handler) : settings_(settings), handler_(handler) {}

void Server::serve(asio::io_context& worker, int fd) {
  asio::post(worker, [this, &worker, fd] {
    Socket sock(worker);
    std::error_code ec;
    sock.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    asio::co_spawn(worker, serve_connection(std::move(sock)), asio::detached);
  });
}

awaitable<void> Server::serve_connection(asio::local::stream_protocol::socket sock) {
  live_.fetch_add(1, std::memory_order_relaxed);
  struct Count {
    std::atomic<std::size_t>& n;
    ~Count() { n.fetch_sub(1, std::memory_order_relaxed); }
  } count{live_};
  Connection c(*this, std::move(sock));
  bool broke = false;
  try {
    co_await c.run();
  } catch (...) {
    broke = true;
  }
  // Never leave the watch read behind on a connection that goes away.
  if (broke) co_await c.stop_watch();
}

}  // namespace ug::front
