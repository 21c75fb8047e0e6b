#include "core/splice.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <system_error>

namespace ug {
namespace {

std::error_code errno_code(int e) {
  if (e == EWOULDBLOCK) e = EAGAIN;
  return std::error_code(e, std::system_category());
}

}  // namespace

namespace {
std::atomic<std::size_t> pipe_size{kSplicePiece};
std::atomic<bool> sigpipe_ignored{false};
}

void set_sigpipe_ignored(bool ignored) { sigpipe_ignored.store(ignored, std::memory_order_relaxed); }

void SplicePipe::set_size(std::size_t bytes) { pipe_size.store(bytes); }
std::size_t SplicePipe::size() { return pipe_size.load(); }

SplicePipe::SplicePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    rd_ = fds[0];
    wr_ = fds[1];
    if (std::size_t n = pipe_size.load(); n != 0) (void)::fcntl(wr_, F_SETPIPE_SZ, static_cast<int>(n));
  }
}

SplicePipe::~SplicePipe() {
  if (rd_ < 0) return;
  ::close(rd_);
  ::close(wr_);
}

long splice_in(int sock_fd, SplicePipe& p, std::size_t max, std::error_code& ec) {
  while (true) {
    ssize_t n = ::splice(sock_fd, nullptr, p.write_end(), nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      p.held += static_cast<std::size_t>(n);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    return -1;
  }
}

long splice_out(SplicePipe& p, int sock_fd, std::size_t max, std::error_code& ec) {
  // Unlike send(), splice has no way to say "no SIGPIPE", and a client that
  // has gone must not end the process: unless the process ignores the signal
  // for good, it is held back for the call and, when the call raised it,
  // taken away again.
  const bool hold = !sigpipe_ignored.load(std::memory_order_relaxed);
  sigset_t pipe_only, old;
  if (hold) {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  }
  ssize_t n;
  int e = 0;
  do {
    n = ::splice(p.read_end(), nullptr, sock_fd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    e = n < 0 ? errno : 0;
  } while (n < 0 && e == EINTR);
  if (hold) {
    if (n < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
      timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (n >= 0) {
    p.held -= static_cast<std::size_t>(n);
    return static_cast<long>(n);
  }
  ec = errno_code(e);
  return -1;
}

Error pipe_put(SplicePipe& p, std::string_view bytes) {
  while (true) {
    ssize_t n = ::write(p.write_end(), bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) {
      p.held += bytes.size();
      return {};
    }
    if (n < 0 && errno == EINTR) continue;
    // Pipe writes this small are all or nothing.
    return Error::other(n < 0 ? errno_code(errno).message() : "short write into pipe");
  }
}

}  // namespace ug
