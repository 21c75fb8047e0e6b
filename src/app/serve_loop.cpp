#include "app/serve_loop.hpp"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>

#include "core/log.hpp"
#include "core/syserr.hpp"

namespace ug::app {

using std::chrono::milliseconds;

milliseconds next_accept_delay(milliseconds prev) {
  if (prev.count() <= 0) return milliseconds(5);
  milliseconds next = prev * 2;
  return next > milliseconds(1000) ? milliseconds(1000) : next;
}

std::string format_delay(milliseconds d) {
  if (d.count() % 1000 == 0 && d.count() > 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace {

bool is_transient(int e) {
  return e == EINTR || e == EMFILE || e == ENFILE || e == EAGAIN || e == ETIMEDOUT;
}

void sleep_for(milliseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string serve_loop(int listen_fd, std::string_view path, const ConnectionSink& sink) {
  milliseconds delay{0};
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = milliseconds(0);
      sink(fd);
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Nothing is waiting yet: sleep until the listener is readable.
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        return "accept unix " + std::string(path) + ": poll: " + sys_error_text(errno);
      }
      continue;
    }
    // The peer gave up between the handshake and accept: nothing to report.
    if (e == ECONNABORTED) continue;
    std::string text = "accept unix " + std::string(path) + ": accept4: " + sys_error_text(e);
    if (!is_transient(e)) return text;
    delay = next_accept_delay(delay);
    log_line("http: Accept error: " + text + "; retrying in " + format_delay(delay));
    sleep_for(delay);
  }
}

}  // namespace ug::app
