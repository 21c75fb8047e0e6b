#pragma once
// The system calls of the request path, made without the C library's
// wrappers. Those wrappers are thread-cancellation points: every call
// switches asynchronous cancellation on and off around the kernel entry,
// which costs more than the rest of the wrapper, and this program never
// cancels a thread. Same arguments, results and errno as the wrappers.
//
// Under a sanitizer the wrappers stay: ASan checks the buffers they are
// given and TSan learns from them the order that a socket gives to the
// threads at its two ends.
//
// May touch: the kernel only (raw system calls); used by core's sockets and
// splice, the front's socket source and the upstream connection and dialer.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UG_LIBC_SYSCALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define UG_LIBC_SYSCALLS 1
#endif
#endif

namespace ug::sys {

#ifdef UG_LIBC_SYSCALLS
inline ssize_t recv(int fd, void* buf, std::size_t n, int flags) { return ::recv(fd, buf, n, flags); }
inline ssize_t send(int fd, const void* buf, std::size_t n, int flags) { return ::send(fd, buf, n, flags); }
inline ssize_t sendmsg(int fd, const msghdr* m, int flags) { return ::sendmsg(fd, m, flags); }
inline ssize_t readv(int fd, const iovec* v, int n) { return ::readv(fd, v, n); }
inline int epoll_wait(int ep, epoll_event* evs, int max, int timeout_ms) {
  return ::epoll_wait(ep, evs, max, timeout_ms);
}
#else
inline ssize_t recv(int fd, void* buf, std::size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}
inline ssize_t send(int fd, const void* buf, std::size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}
inline ssize_t sendmsg(int fd, const msghdr* m, int flags) { return ::syscall(SYS_sendmsg, fd, m, flags); }
inline ssize_t readv(int fd, const iovec* v, int n) { return ::syscall(SYS_readv, fd, v, n); }
inline int epoll_wait(int ep, epoll_event* evs, int max, int timeout_ms) {
#ifdef SYS_epoll_wait
  return static_cast<int>(::syscall(SYS_epoll_wait, ep, evs, max, timeout_ms));
#else
  // Architectures without epoll_wait itself (arm64) have only the form
  // with a signal mask; no mask means the same call.
  return static_cast<int>(::syscall(SYS_epoll_pwait, ep, evs, max, timeout_ms, nullptr, 0));
#endif
}
#endif

}  // namespace ug::sys
