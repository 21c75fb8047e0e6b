/*
 * Builds socket error texts and the Unix socket names they quote: unix_socket_name fetches the raw
 * address from the kernel and unix_name_text decodes it.
 */
#include "core/net_error.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace ug {

std::string net_error_text(std::string_view op, std::string_view net, std::string_view local,
                           std::string_view remote, std::string_view cause) {
  std::string t;
  // The 6 covers the separators: two blanks, "->" and ": ".
  t.reserve(op.size() + net.size() + local.size() + remote.size() + cause.size() + 6);
  t.append(op).append(" ").append(net).append(" ");
  t.append(local).append("->").append(remote).append(": ").append(cause);
  return t;
}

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
  // A path that fills all 108 bytes has no terminating zero, hence the bound.
  return std::string(path, ::strnlen(path, kMax));
}

std::string unix_socket_name(int fd, bool peer) {
  // The zero fill marks where the name ends, as len is not passed on; for an unnamed socket the
  // kernel writes only the family.
  alignas(sockaddr_un) char buf[kUnixNameBuffer] = {};
  socklen_t len = sizeof buf;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(buf), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(buf), &len);
  if (rc != 0) return "@";
  return unix_name_text(buf);
}

}  // namespace ug
