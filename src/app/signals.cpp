#include "app/signals.hpp"

#include <cerrno>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace ug::app {

namespace {

// The usual effect of the signal, now: its default action, on this thread.
[[noreturn]] void end_by(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of these ends the process
}

}  // namespace

SignalWaiter::SignalWaiter(bool drain, bool reopen) {
  sigemptyset(&set_);
  if (drain) {
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
  }
  if (reopen) sigaddset(&set_, SIGUSR1);
  any_ = drain || reopen;
  if (any_) ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void SignalWaiter::start(std::function<void()> on_stop, std::function<void()> on_reopen) {
  if (!any_) return;
  std::thread([set = set_, on_stop = std::move(on_stop), on_reopen = std::move(on_reopen)] {
    bool stopping = false;
    for (;;) {
      siginfo_t info;
      int sig = ::sigwaitinfo(&set, &info);
      if (sig < 0) continue;  // EINTR
      if (sig == SIGUSR1) {
        on_reopen();
      } else if (!stopping) {
        stopping = true;
        on_stop();
      } else {
        end_by(sig);
      }
    }
  }).detach();
}

}  // namespace ug::app
