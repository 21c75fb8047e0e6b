/*
 * Provides the listening Unix-domain socket, either by clearing a path and binding a new one or by
 * taking over descriptor 3 from a service manager. For a new socket, clear_socket_path has to run
 * before open_listener, because bind fails while an entry stands at the path and open_listener
 * does not clear it. The backlog is worked out once from the kernel's setting and reused. Failures
 * come back as text for the caller rather than ending the process here. Abstract names skip the
 * steps that deal with a file.
 */
#include "app/listener.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "core/syserr.hpp"

namespace ug::app {

namespace {

// What a non-socket entry is, for the fatal line.
const char* kind_of(mode_t m) {
  if (S_ISREG(m)) return "a regular file";
  if (S_ISLNK(m)) return "a symbolic link";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  return "a file of another kind";
}

// The address for a file-system path, or false when it does not fit.
bool file_address(const std::string& path, sockaddr_un& sa, socklen_t& len) {
  // Zeroing the structure also supplies the zero byte after the copied path, which is why a path
  // that fills sun_path completely is refused. The length counts that byte: "/run/a.sock" has 11
  // characters, so len is the offset of sun_path plus 12.
  sa = sockaddr_un{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

bool clear_socket_path(const std::string& path, std::string& err) {
  if (is_abstract(path)) return true;
  // lstat looks at the entry itself, so a symbolic link is reported as a link even when it points
  // to a socket or to nothing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    err = "remove " + path + ": " + sys_error_text(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    // An operator's directory is never taken away to make room for a socket.
    err = "remove " + path + ": " + sys_error_text(EISDIR);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    err = path + " is " + kind_of(st.st_mode) + ", not a socket; it is left in place";
    return false;
  }
  sockaddr_un sa;
  socklen_t len = 0;
  // Too long to connect to, so too long to bind as well: binding reports it.
  if (!file_address(path, sa, len)) return true;
  // Non-blocking, so a listener with a full backlog answers EAGAIN at once instead of holding up
  // the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = "check socket " + path + ": socket: " + sys_error_text(errno);
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
  // Saved before close, which may overwrite errno.
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  if (e == ENOENT) return true;  // gone meanwhile
  if (e == ECONNREFUSED) {
    // Nothing listens: the file of an earlier run that ended.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    err = "remove " + path + ": " + sys_error_text(errno);
    return false;
  }
  // Accepted, a full backlog, or a live socket of another type: someone owns it.
  if (e == 0 || e == EAGAIN || e == EPROTOTYPE) {
    err = "socket " + path + " is in use by a running process; it is left in place";
    return false;
  }
  // Other reasons, such as a missing permission, do not tell whether someone owns the socket, so
  // the file stays.
  err = "check socket " + path + ": connect: " + sys_error_text(e) + "; it is left in place";
  return false;
}

// For example "4096\n" gives 4096, "12abc" gives 12 and "70000" gives 65535, while "0", "-5" and
// an empty line give 128.
int backlog_from_text(std::string_view text, bool readable) {
  constexpr int kFallback = 128;
  if (!readable) return kFallback;
  std::string_view line = text.substr(0, text.find('\n'));
  auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0;
  while (b < line.size() && is_sep(line[b])) ++b;
  size_t e = b;
  while (e < line.size() && !is_sep(line[e])) ++e;
  std::string_view field = line.substr(b, e - b);
  if (field.empty() || field[0] < '0' || field[0] > '9') return kFallback;
  long n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n cannot overflow however long the field is. A number this large
    // counts as unusable and gives the fallback, not the cap.
    if (n >= 0xFFFFFF) return kFallback;
  }
  if (n == 0) return kFallback;
  return n > 65535 ? 65535 : static_cast<int>(n);
}

int listen_backlog() {
  // The initialiser of a local static runs once, even when several threads arrive together.
  static const int backlog = [] {
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return backlog_from_text({}, false);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return backlog_from_text({}, false);
    return backlog_from_text(std::string_view(buf, static_cast<size_t>(n)), true);
  }();
  return backlog;
}

int open_listener(const std::string& path, std::string& err, std::optional<unsigned> mode,
                  std::optional<unsigned> group) {
  // The error number comes in as an argument, so it is read before close can change errno. A
  // descriptor of -1 means there is nothing to close.
  auto fail = [&](const char* step, int e, int fd) {
    if (fd >= 0) ::close(fd);
    err = "listen unix " + path + ": " + step + ": " + sys_error_text(e);
    return -1;
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno, -1);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("setsockopt", errno, fd);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  constexpr size_t kMax = sizeof sa.sun_path;  // 108
  // A file-system path needs room for its terminating zero byte; an abstract
  // name does not have one.
  if (path.size() > kMax || (path.size() == kMax && !is_abstract(path)))
    return fail("bind", EINVAL, fd);
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The kernel takes an abstract name by its exact length, so a trailing zero would become part of
  // the name. "@gate" gets the offset plus 5, its "@" turned into the leading zero; the path "/a"
  // gets the offset plus 3.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (is_abstract(path))
    sa.sun_path[0] = '\0';
  else
    len += 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail("bind", errno, fd);
  // Until it listens the socket refuses every connect, so the mode set here
  // holds from the first connection on.
  if (mode && !is_abstract(path) && ::chmod(path.c_str(), static_cast<mode_t>(*mode)) != 0) {
    // Saved first because unlink may change errno. The file has to go because bind has already
    // created it.
    int e = errno;
    ::unlink(path.c_str());
    return fail("chmod", e, fd);
  }
  if (group && !is_abstract(path) &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail("chown", e, fd);
  }
  if (::listen(fd, listen_backlog()) != 0) return fail("listen", errno, fd);
  return fd;
}

Inherited inherited_listener(const char* listen_pid, const char* listen_fds,
                             const std::string& path) {
  Inherited r;
  if (listen_pid == nullptr || listen_fds == nullptr) return r;
  // Takes digits only, no sign or blanks, and writes out only on success. Eighteen digits fit a
  // 64-bit long, so the sum cannot overflow.
  auto number = [](std::string_view s, long& out) {
    if (s.empty() || s.size() > 18) return false;
    long v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  long pid = 0;
  // Meant for another process (a parent that did not clean up): not ours.
  if (!number(listen_pid, pid) || pid != static_cast<long>(::getpid())) return r;
  // From here on the variables are meant for this process, so a mismatch is an error and no longer
  // Kind::none.
  auto fail = [&](std::string why) {
    r.kind = Inherited::Kind::error;
    r.err = "socket activation: " + std::move(why);
    return r;
  };
  long count = 0;
  if (!number(listen_fds, count) || count != 1)
    return fail("LISTEN_FDS is \"" + std::string(listen_fds) + "\", want exactly 1 socket");
  constexpr int kFd = SD_LISTEN_FDS_START;
  // The service manager's own check: a Unix-domain stream socket that listens.
  const bool ok = ::sd_is_socket_unix(kFd, SOCK_STREAM, 1, nullptr, 0) > 0;
  if (!ok) return fail("descriptor 3 is not a listening Unix stream socket");

  sockaddr_un sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(kFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail("descriptor 3: getsockname: " + sys_error_text(errno));
  std::string bound;
  // The kernel reports how many address bytes are in use. An unnamed socket has none in sun_path,
  // which leaves n at 0 and bound empty.
  std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (n > 0 && sa.sun_path[0] == '\0') {
    // An abstract name may hold zero bytes, so it is copied by length and not up to the first
    // zero.
    bound = "@" + std::string(sa.sun_path + 1, n - 1);
  } else {
    bound.assign(sa.sun_path, strnlen(sa.sun_path, n));
  }
  bool same = bound == path;
  // The comparison is by text: with the working directory "/run", the path "a.sock" matches a
  // socket bound to "/run/a.sock". Links and ".." are not resolved.
  if (!same && !path.empty() && path[0] != '/' && !is_abstract(path)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      std::string full(cwd);
      if (full.empty() || full.back() != '/') full += '/';
      same = bound == full + path;
    }
  }
  if (!same)
    return fail("descriptor 3 listens on " + (bound.empty() ? std::string("an unnamed socket") : bound) +
                ", not on " + path);
  // F_SETFL replaces the status flags as a set, so the present ones are read first and kept.
  int fl = ::fcntl(kFd, F_GETFL);
  if (fl < 0 || ::fcntl(kFd, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(kFd, F_SETFD, FD_CLOEXEC) != 0)
    return fail("descriptor 3: fcntl: " + sys_error_text(errno));
  r.kind = Inherited::Kind::ok;
  r.fd = kFd;
  return r;
}

}  // namespace ug::app
