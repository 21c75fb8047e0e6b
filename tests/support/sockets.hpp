#pragma once
// Listening and connecting sockets for the C++ tests: a temporary directory
// for Unix socket files, a Unix listener and client, and a loopback TCP
// listener on an ephemeral port. Plain system calls only (no udsgate code);
// used by the front and forward harnesses and the scripted upstream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under the temporary directory, removed with what it
// holds when the owner goes. Fresh each time: one left behind by a crashed
// run, or by an earlier process with the same pid, must not make a bind fail.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "ug-test-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // "" when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A Unix socket address; a name starting with NUL is abstract (no file, and
// the length counts no terminating NUL).
inline socklen_t unix_address(sockaddr_un& a, const std::string& path) {
  a = {};
  a.sun_family = AF_UNIX;
  std::size_t n = std::min(path.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path, path.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (!path.empty() && path[0] == '\0' ? 0 : 1));
}

// A Unix listener on `path`; -1 when bind or listen failed.
inline int unix_listener(const std::string& path, int flags = SOCK_CLOEXEC, int backlog = 64) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  sockaddr_un a;
  socklen_t len = unix_address(a, path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connected to the Unix listener on `path`, bound to `bind_path`
// first when one is given (the server then sees that address); -1 when
// bind or connect failed.
inline int unix_connect(const std::string& path, const std::string& bind_path = {}, int flags = SOCK_CLOEXEC) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  sockaddr_un a;
  if (!bind_path.empty()) {
    socklen_t len = unix_address(a, bind_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  socklen_t len = unix_address(a, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener on 127.0.0.1 at an ephemeral port, stored in `port`; -1 when
// bind or listen failed.
inline int tcp_listener(std::uint16_t& port, int flags = SOCK_CLOEXEC, int backlog = 64) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace testsupport
