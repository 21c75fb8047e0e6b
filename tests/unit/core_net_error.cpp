/*
 * Checks the text built for socket errors and for Unix socket names. One table joins five strings
 * through net_error_text, another lays raw name bytes into a buffer for unix_name_text, and the
 * last test asks unix_socket_name about live descriptors, first an unnamed pair, then a connection
 * to a bound abstract name.
 */
#include "core/net_error.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ug;

namespace {

TEST(NetErrorText, Shape) {
  struct Case {
    const char *op, *net, *local, *remote, *cause, *want;
  } cases[] = {
      {"read", "unix", "/run/a.sock", "@", "connection reset by peer", "read unix /run/a.sock->@: connection reset by peer"},
      {"write", "unix", "@", "@peer", "i/o timeout", "write unix @->@peer: i/o timeout"},
      {"read", "tcp", "127.0.0.1:4711", "127.0.0.1:8080", "read: connection refused",
       "read tcp 127.0.0.1:4711->127.0.0.1:8080: read: connection refused"},
      {"write", "tcp", "", "", "", "write tcp ->: "},
  };
  for (const auto& c : cases) EXPECT_EQ(net_error_text(c.op, c.net, c.local, c.remote, c.cause), c.want);
}

// The names as accept, getsockname and getpeername leave them.
TEST(UnixNameText, PathAbstractUnnamed) {
  struct Case {
    std::string path;  // sun_path's bytes
    std::string want;
  } cases[] = {
      {"/run/udsgate.sock", "/run/udsgate.sock"},
      {std::string("\0name", 5), "@name"},
      {std::string("\0na\0me", 6), "@na"},
      {"", "@"},
      {std::string(108, 'p'), std::string(108, 'p')},
      {std::string("\0", 1) + std::string(107, 'a'), "@" + std::string(107, 'a')},
  };
  for (const auto& c : cases) {
    // Zeroed for each case, so a short path is followed by zeros and the empty one is all zeros;
    // the 108-byte cases fill sun_path and bring no terminator.
    alignas(sockaddr_un) char buf[kUnixNameBuffer] = {};
    std::memcpy(buf + offsetof(sockaddr_un, sun_path), c.path.data(), c.path.size());
    EXPECT_EQ(unix_name_text(buf), c.want);
  }
}

TEST(UnixSocketName, BothEnds) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(unix_socket_name(fds[0], false), "@");
  EXPECT_EQ(unix_socket_name(fds[0], true), "@");
  ::close(fds[1]);
  ::close(fds[0]);

  // A bound abstract name, seen from both ends of a connection to it.
  const std::string name = "udsgate-net-error-" + std::to_string(::getpid());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Byte 0 stays zero from the initialiser, which makes the name abstract on Linux: no file
  // appears that would need removing.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // An abstract name is as long as this length says, so trailing zeros would count as part of it.
  // With pid 4711 it is 2 + 1 + 22 = 25.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen queue completes the connection, so one thread can connect first and accept
  // afterwards.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  // The accepted socket carries the listener's name; its peer never bound one, hence the bare "@"
  // below.
  EXPECT_EQ(unix_socket_name(s, false), "@" + name);
  EXPECT_EQ(unix_socket_name(s, true), "@");
  EXPECT_EQ(unix_socket_name(c, true), "@" + name);
  ::close(s);
  ::close(c);
  ::close(l);
  // A descriptor that is no socket cannot tell.
  EXPECT_EQ(unix_socket_name(-1, true), "@");
}

}  // namespace
