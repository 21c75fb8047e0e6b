#pragma once
// The signals the process handles itself, when its options ask for it:
// SIGTERM and SIGINT with -drain-timeout, SIGUSR1 with an access-log file.
// Every other signal, and these without their option, keeps its usual effect.
//
// May touch: the process's signal mask (once, before any thread starts) and
// a thread of its own that waits for the handled signals.
//
// May touch: the process's signal dispositions and a self-pipe; used by
// start-up and the serve loop.
#include <csignal>
#include <functional>

namespace ug::app {

class SignalWaiter {
 public:
  // Blocks the handled signals in the calling thread; every thread started
  // afterwards inherits that, so call it before any thread is started. A
  // signal that comes from now on waits until start().
  SignalWaiter(bool drain, bool reopen);
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Waits for the handled signals on a thread of its own for the rest of
  // the process: on_stop for the first SIGTERM or SIGINT; a second one ends
  // the process at once, by that signal as if it had never been handled;
  // on_reopen for every SIGUSR1. The callbacks run on that thread.
  void start(std::function<void()> on_stop, std::function<void()> on_reopen);

 private:
  sigset_t set_{};
  bool any_ = false;
};

}  // namespace ug::app
