#pragma once
// The client socket as the read buffer's source.
//
// May touch: the connection's stream (reads only) and, through
// ClientEvents, the connection's failure reporting; nothing of the request
// or the answer.
#include <cstddef>
#include <span>

#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "front/client_events.hpp"

namespace ug::front {

// The socket as the read buffer's source. Every failed read (end of stream
// included) tells the connection, which cancels the request and reports the
// client's departure.
class SocketSource final : public Reader {
 public:
  SocketSource(Stream& s, ClientEvents& events) : s_(s), events_(events) {}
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
  // The failure of a read that did not end the stream: noted, told, and
  // given back as the read's error.
  Error fail(const IoOutcome& o);

  Stream& s_;
  ClientEvents& events_;
  bool failed_ = false;
};


}  // namespace ug::front
