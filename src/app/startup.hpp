#pragma once
// Start-up: the worker count and the life of the process, from the command
// line to the serve loop.
//
// May touch: every module below it, once each, in the order of start-up; called
// by main only.
#include <cstdint>

namespace ug::app {

// The whole life of the process: command line, start-up, then the serve loop
// on the calling thread. Never returns: every way out is exit status 2 (command
// line), 0 (-version) or 1 (fatal exit).
[[noreturn]] void run(int argc, char** argv);

// Descriptors each worker opens for itself when it starts (its event loop's
// own), before it serves anything.
inline constexpr unsigned kDescriptorsPerWorker = 3;

// How many workers to start: one per usable CPU, but their own descriptors
// take at most a quarter of the descriptor limit (fd_limit; 0 means
// unlimited), so that the rest stays for connections. At least one.
unsigned worker_count(unsigned cpus, std::uint64_t fd_limit);

}  // namespace ug::app
