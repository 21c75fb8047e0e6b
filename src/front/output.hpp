#pragma once
// Every byte to a client socket goes out through its connection's Output: the
// response writer's head, body and trailers, the "100 Continue" interim
// answer (from a body read), and the event-stream flushes (through the
// writer). Tasks of one request may write at the same time; the output lets
// one socket write happen at a time and keeps its 4096-byte buffer untouched
// while its bytes are on their way.
//
// May touch: the connection's socket (writes only), the output buffer in the
// connection's request memory, and the connection's cancellation (raised on
// the first write failure, which every later write then reports).
#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"

namespace ug::front {

class Connection;

class Output {
 public:
  explicit Output(Connection& c) : c_(c) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Buffers the bytes; what does not fit leaves with the buffer in one
  // gathered write.
  awaitable<Error> write(std::string_view bytes);
  // The same without a task when it needs no wait and no socket write (no
  // write under way, no failure so far, room in the buffer): true, and the
  // bytes are buffered. False: nothing happened, write() does the rest.
  bool buffer(std::string_view bytes);
  // Writes what the buffer holds.
  awaitable<Error> flush();
  // What the buffer holds, then (given a pipe) the n bytes the pipe holds.
  awaitable<Error> splice(SplicePipe* p, std::size_t n);
  // The interim answer, flushed at once.
  awaitable<void> write_continue();
  // The first write failure (none: empty).
  const Error& failure() const { return werr_; }

 private:
  void record_failure(const IoOutcome& o);
  awaitable<void> lock();
  void unlock();

  Connection& c_;
  Error werr_;
  bool writing_ = false;  // a socket write is under way
};

}  // namespace ug::front
