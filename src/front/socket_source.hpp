#pragma once
// The client socket as the read buffer's source.
//
// May touch: the connection's stream (reads only) and, through the
// connection, its failure reporting; nothing of the request or the answer.
#include <cstddef>
#include <span>

#include "core/io.hpp"
#include "core/splice.hpp"

namespace ug::front {

class Connection;

// The socket as the read buffer's source. Every failed read (end of stream
// included) tells the connection, which cancels the request and reports the
// client's departure.
class SocketSource final : public Reader {
 public:
  explicit SocketSource(Connection& c) : c_(c) {}
  awaitable<ReadResult> read(std::span<char> buf) override;
  void close() override {}
  // One read of what the socket holds right now, without waiting: n == 0
  // with neither end nor error when it holds nothing. Failures are reported
  // as read() reports them.
  ReadResult read_now(std::span<char> buf);
  // read() moving the bytes into a pipe instead.
  awaitable<ReadResult> splice_into(SplicePipe& p, std::size_t max);

  // A read failed with something other than the end of the stream since the
  // last clear (a time-out, a reset).
  bool failed() const { return failed_; }
  void clear_failed() { failed_ = false; }

 private:
  Connection& c_;
  bool failed_ = false;
};


}  // namespace ug::front
