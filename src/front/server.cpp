#include "front/server.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "core/own_socket.hpp"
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
    adopt_own(sock);  // from accept4 with SOCK_NONBLOCK
    asio::co_spawn(worker, serve_connection(std::move(sock)), asio::detached);
  });
}

awaitable<void> Server::serve_connection(asio::local::stream_protocol::socket sock) {
  co_await Connection::drive(new Connection(*this, std::move(sock)), false);
}

}  // namespace ug::front
