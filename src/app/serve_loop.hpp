#pragma once
// The accept loop: every worker accepts on the shared listener in its own
// event loop; the main thread waits for the failure that ends serving.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/workers.hpp"
#include "core/loop.hpp"

namespace ug::app {

// Back-off after a transient accept failure: 5 ms first, then doubling, at
// most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds prev);

// A delay in its shortest unit form: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

// Takes ownership of one accepted connection (a connected, non-blocking,
// close-on-exec descriptor) and serves it on `worker`, the loop that
// accepted it. `peer` is the client address as accept4 reported it: "@"
// for an unnamed peer, its path, or "@" and its abstract name. Called on
// that loop's thread; must not block.
using ConnectionSink = std::function<void(Loop& worker, int fd, std::string peer)>;

// Accepts connections on the non-blocking listener for as long as accepting
// works. Every worker of the pool waits for the listener in its own loop
// (one worker woken per arrival) and takes what is waiting, a batch per
// turn, handing each connection to sink on that worker. Aborted connections
// are skipped. A transient failure (EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT)
// is logged and pauses accepting for the whole process for the back-off
// delay, which a success resets. Blocks the calling thread until a worker
// meets any other failure, then takes the listener out of every loop and
// returns that failure's text: "accept unix <path>: accept4: <reason>". A
// stop requested through `stop` (tests) ends it the same way with an empty
// text.
std::string serve_loop(int listen_fd, std::string_view path, WorkerPool& workers,
                       const ConnectionSink& sink, std::stop_token stop = {});

}  // namespace ug::app
