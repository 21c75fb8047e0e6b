#pragma once
// The accept loop on the main thread.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace ug::app {

// Back-off after a transient accept failure: 5 ms first, then doubling, at
// most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds prev);

// A delay in its shortest unit form: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

// Takes ownership of one accepted connection (a connected, non-blocking,
// close-on-exec descriptor) and serves it elsewhere; must not block.
using ConnectionSink = std::function<void(int fd)>;

// Accepts connections on the non-blocking listener for as long as accepting
// works, handing each to sink. Aborted connections are skipped; transient
// failures (EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT) are logged and retried
// after the back-off. Returns the text of the first other failure:
// "accept unix <path>: accept4: <reason>".
std::string serve_loop(int listen_fd, std::string_view path, const ConnectionSink& sink);

}  // namespace ug::app
