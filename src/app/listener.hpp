#pragma once
// The Unix-domain listener: clearing the path, binding, the backlog.
#include <string>
#include <string_view>

namespace ug::app {

// A path beginning with "@" names a socket in the abstract namespace, which
// has no file.
inline bool is_abstract(std::string_view path) { return !path.empty() && path[0] == '@'; }

// Removes whatever non-directory entry is at path; a missing entry is fine.
// Returns false with err = "remove <path>: <reason>" when the removal fails
// (a directory is never removed). Abstract names have nothing to remove.
bool clear_socket_path(const std::string& path, std::string& err);

// The listen backlog from the first field of the first line of the given
// somaxconn text: 128 when there is nothing usable, the number capped at
// 65535 otherwise.
int backlog_from_text(std::string_view text, bool readable);

// The backlog of this process, read from /proc/sys/net/core/somaxconn at the
// first call and reused afterwards.
int listen_backlog();

// Opens a close-on-exec, non-blocking stream socket bound to path and
// listening. Returns the descriptor, or -1 with err set to
// "listen unix <path>: <step>: <reason>".
int open_listener(const std::string& path, std::string& err);

}  // namespace ug::app
