#pragma once
// Adopting a descriptor into an asio socket without asio's defensive system
// calls.
//
// asio cannot know where an assigned descriptor came from, so it assumes the
// worst: it sets O_NONBLOCK again (one ioctl at the first operation) and, in
// case the descriptor was duplicated, takes it out of the epoll set before
// closing it (one epoll_ctl). Every descriptor we assign is our own: made
// non-blocking by accept4 or socket(), never duplicated, or released from
// another worker's socket where both facts already held. For these,
// `adopt_own` records both facts in the socket's state as asio itself would
// after its own ioctl; a closed socket then leaves the epoll set with its
// close, as the kernel does for an undup'ed descriptor.
//
// The state lives in asio's implementation details, so this is done only for
// the asio release it was checked against; elsewhere it does nothing and
// asio keeps its defaults.
#include <asio/basic_socket.hpp>
#include <asio/version.hpp>

namespace ug {

namespace own_socket_detail {

template <class Socket>
struct Access : Socket {
  // A pointer to the protected member, taken through the derived class,
  // applies to any object of the base.
  static auto& state(Socket& s) { return (s.*(&Access::impl_)).get_implementation().state_; }
};

}  // namespace own_socket_detail

// Call right after a successful assign() of a non-blocking descriptor that no
// other descriptor refers to.
template <class Socket>
void adopt_own(Socket& s) {
#if ASIO_VERSION == 102201 && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(ASIO_WINDOWS)
  namespace ops = asio::detail::socket_ops;
  auto& st = own_socket_detail::Access<Socket>::state(s);
  st = static_cast<ops::state_type>((st | ops::internal_non_blocking) & ~ops::possible_dup);
#else
  (void)s;
#endif
}

}  // namespace ug
