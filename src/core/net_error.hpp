#pragma once
// Texts of network errors and the names of Unix socket ends they quote.
//
// May touch: nothing but the socket it is asked to name (getsockname,
// getpeername). Used by every module that reports a socket failure, so that
// "write unix /run/a.sock->@: broken pipe" and "read tcp
// 127.0.0.1:4711->127.0.0.1:8080: ..." are composed in one place.
#include <cstddef>
#include <string>
#include <string_view>

namespace ug {

// "<op> <net> <local>-><remote>: <cause>", the shape of every socket error
// ("read unix /run/a.sock->@: connection reset by peer").
std::string net_error_text(std::string_view op, std::string_view net, std::string_view local,
                           std::string_view remote, std::string_view cause);

// The size of the zero-filled buffer a Unix socket name is read into.
inline constexpr std::size_t kUnixNameBuffer = 112;

// The text form of a Unix socket name read (by accept4, getpeername or
// getsockname) into a zero-filled buffer of kUnixNameBuffer bytes: "@" for
// an unnamed socket, the path, or "@" and the abstract name up to its first
// zero byte; at most 108 bytes.
std::string unix_name_text(const char* buf);

// The text form of one end of a Unix socket: `peer` picks the peer's name,
// else our own; "@" when the socket cannot tell.
std::string unix_socket_name(int fd, bool peer);

}  // namespace ug
