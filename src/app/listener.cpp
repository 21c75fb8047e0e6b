#include "app/listener.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/syserr.hpp"

namespace ug::app {

bool clear_socket_path(const std::string& path, std::string& err) {
  if (is_abstract(path)) return true;
  // unlink refuses a directory (EISDIR), which is exactly what we want: an
  // operator's directory is never taken away to make room for a socket.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  err = "remove " + path + ": " + sys_error_text(errno);
  return false;
}

int backlog_from_text(std::string_view text, bool readable) {
  constexpr int kFallback = 128;
  if (!readable) return kFallback;
  std::string_view line = text.substr(0, text.find('\n'));
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0;
  while (b < line.size() && is_sep(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !is_sep(line[e])) ++e;
  std::string_view field = line.substr(b, e - b);
  if (field.empty() || field[0] < '0' || field[0] > '9') return kFallback;
  long n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n >= 0xFFFFFF) return kFallback;
  }
  if (n == 0) return kFallback;
  return n > 65535 ? 65535 : static_cast<int>(n);
}

int listen_backlog() {
  static const int backlog = [] {
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return backlog_from_text({}, false);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return backlog_from_text({}, false);
    return backlog_from_text(std::string_view(buf, static_cast<size_t>(n)), true);
  }();
  return backlog;
}

int open_listener(const std::string& path, std::string& err) {
  auto fail = [&](const char* step, int e, int fd) {
    if (fd >= 0) ::close(fd);
    err = "listen unix " + path + ": " + step + ": " + sys_error_text(e);
    return -1;
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno, -1);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt", errno, fd);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  constexpr size_t kMax = sizeof sa.sun_path;  // 108
  // A file-system path needs room for its terminating zero byte; an abstract
  // name does not have one.
  if (path.size() > kMax || (path.size() == kMax && !is_abstract(path)))
    return fail("bind", EINVAL, fd);
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (is_abstract(path))
    sa.sun_path[0] = '\0';
  else
    len += 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind", errno, fd);
  if (::listen(fd, listen_backlog()) != 0) return fail("listen", errno, fd);
  return fd;
}

}  // namespace ug::app
