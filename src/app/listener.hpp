#pragma once
// The Unix-domain listener: clearing the path, binding, the backlog.
//
// May touch: the file system path of the socket and the socket calls of
// binding; used by start-up only.
#include <optional>
#include <string>
#include <string_view>

namespace ug::app {

// A path beginning with "@" names a socket in the abstract namespace, which
// has no file.
inline bool is_abstract(std::string_view path) { return !path.empty() && path[0] == '@'; }

// Makes room for the socket at path. A missing entry is fine. A socket file
// is tried with a connect first: refused means it is stale, and it is
// removed; accepted means a running process owns it, and it stays. Anything
// else (a regular file, a symbolic link, a FIFO, a device) is never removed,
// nor is a directory. Returns false with err set to the fatal line's text
// (naming the path) when the path cannot be used. Abstract names have nothing
// to remove.
bool clear_socket_path(const std::string& path, std::string& err);

// The listen backlog from the first field of the first line of the given
// somaxconn text: 128 when there is nothing usable, the number capped at
// 65535 otherwise.
int backlog_from_text(std::string_view text, bool readable);

// The backlog of this process, read from /proc/sys/net/core/somaxconn at the
// first call and reused afterwards.
int listen_backlog();

// Opens a close-on-exec, non-blocking stream socket bound to path and
// listening. With a mode, the socket file gets exactly that mode before the
// socket listens, so no connection is ever accepted under a wider one; with
// a group, the file gets that group the same way (an abstract name has no
// file and ignores both). Returns the descriptor, or -1 with err set to
// "listen unix <path>: <step>: <reason>".
int open_listener(const std::string& path, std::string& err,
                  std::optional<unsigned> mode = std::nullopt,
                  std::optional<unsigned> group = std::nullopt);

// Socket activation: a service manager that passes this process one
// listening socket names it in the environment (LISTEN_PID, its process id;
// LISTEN_FDS, the count, sockets from descriptor 3 on).
struct Inherited {
  enum class Kind { none, ok, error };
  Kind kind = Kind::none;
  int fd = -1;      // the listening socket, for Kind::ok
  std::string err;  // the fatal line's text, for Kind::error
};

// Looks at LISTEN_PID and LISTEN_FDS (values as given, or null when unset).
// Without both naming this process nothing is touched and the kind is none.
// Otherwise descriptor 3 must be the only one passed, a listening Unix stream
// socket bound to path (the -unix value; a relative one is taken from the
// working directory); it is then made non-blocking and close-on-exec.
Inherited inherited_listener(const char* listen_pid, const char* listen_fds,
                             const std::string& path);

}  // namespace ug::app
