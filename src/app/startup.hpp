#pragma once

namespace ug::app {

// The whole life of the process: command line, start-up, then the serve loop
// on the calling thread. Never returns: every way out is exit status 2 (command
// line) or 1 (fatal exit).
[[noreturn]] void run(int argc, char** argv);

}  // namespace ug::app
