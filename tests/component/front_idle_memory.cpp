// Where an idle keep-alive connection keeps its memory: the connection and
// the frames it waits in are dense slots of its worker's spares (apart from
// the memory of its requests, which is all given back), and a loop torn down
// under idle connections ends them and gives every slot back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dense_slots.hpp"
#include "core/loop.hpp"
#include "front/server.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;

struct NoContent : ug::front::Handler {
  ug::awaitable<void> serve(ug::front::ResponseWriter& w, ug::front::IncomingRequest&) override {
    w.write_header(204);
    co_return;
  }
};

// Sends one request and reads its answer's head (bounded).
bool one_request(int fd) {
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 204 ");
}

TEST(FrontIdleMemory, IdleConnectionsLiveInDenseSlotsAndEndWithTheirLoop) {
  struct Case {
    const char* name;
    bool served_here;  // Server::serve_here on the loop's thread, else Server::serve
  };
  const Case cases[] = {{"serve", false}, {"serve_here", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kConns = 20;
    const std::size_t mapped_before = ug::DenseSlots::mapped();
    NoContent handler;
    ug::front::Server server(ug::front::Settings{}, handler);
    std::vector<int> clients;
    {
      ug::Loop io;
      std::thread worker([&] { io.run(); });
      for (int i = 0; i < kConns; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ::fcntl(sv[1], F_SETFL, ::fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        clients.push_back(sv[0]);
        if (c.served_here) {
          const int fd = sv[1];
          io.post([&server, &io, fd] { server.serve_here(io, fd); });
        } else {
          server.serve(io, sv[1]);
        }
        ASSERT_TRUE(one_request(sv[0])) << "connection " << i;
      }
      // Every connection answered and back in its idle wait.
      EXPECT_TRUE(testsupport::eventually([&] { return server.live_connections() == kConns; }));
      io.stop();
      worker.join();
      // Idle, each holds two slots: its root's frame (the connection in it)
      // and the frame of its request loop.
      EXPECT_EQ(io.spares().dense().slots_out(), 2u * kConns);
      EXPECT_GE(ug::DenseSlots::mapped(), mapped_before + 1);
    }
    // The loop's teardown ended them all and gave their slots back.
    EXPECT_EQ(server.live_connections(), 0u);
    EXPECT_EQ(ug::DenseSlots::mapped(), mapped_before);
    for (int fd : clients) {
      // The server's end is closed: the client reads the end of the stream.
      pollfd p{fd, POLLIN, 0};
      char b;
      EXPECT_EQ(::poll(&p, 1, 5000), 1);
      EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), 0);
      ::close(fd);
    }
  }
}

}  // namespace
