#pragma once
// The request body as the handler reads it.
//
// May touch: the connection's read buffer and socket source (reads only),
// for the "100 Continue" interim answer the connection's output, and,
// through ClientEvents, the news that the body has ended; of the response
// writer it only reads whether the head is out (or the socket taken over).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "core/io.hpp"
#include "core/splice.hpp"
#include "front/client_events.hpp"
#include "front/request_parser.hpp"
#include "front/socket_source.hpp"
#include "http/chunked.hpp"
#include "http/header_map.hpp"

namespace ug::front {

class Output;
class Response;

struct DiscardOutcome {
  std::size_t n = 0;
  bool ended = false;
  Error err;
};

// The request body as the handler reads it: a declared length, chunks, or
// nothing; with the "100 Continue" interim answer sent at the first read when
// the client expects one.
class BodyStream final : public Reader, public SpliceReader {
 public:
  enum class Kind { none, length, chunked };

  // What a body reads from and tells, given anew for every request.
  struct Links {
    ClientEvents* events;
    SocketSource* source;  // the source of `in`, for reads into a pipe
    Output* out;           // for the interim answer
    const Response* resp;  // the answer to this request
    BufferedReader* in;
  };

  void reset(const Links& l, const BodyFraming& f, bool close_flag, http::HeaderMap* trailer);

  awaitable<ReadResult> read(std::span<char> buf) override;
  // Later reads fail. The leftover bytes are dealt with by the server when
  // the answer is written or finished (complete_close).
  void close() override { closed_ = true; }
  // A declared length with enough left, nothing buffered and no interim
  // answer still to send: the bytes can go from the socket into a pipe.
  SpliceReader* splice_reader() override;
  awaitable<ReadResult> splice_into(SplicePipe& p, std::size_t max) override;
  std::uint64_t run_length() const override { return remaining_; }

  void expect_continue() { expects_continue_ = true; }
  bool expects_continue() const { return expects_continue_; }
  bool continue_sent() const { return continue_sent_; }
  bool at_end() const { return saw_eof_ || kind_ == Kind::none; }
  bool closed() const { return closed_; }
  bool busy() const { return busy_; }
  bool early_closed() const { return early_; }
  Kind kind() const { return kind_; }
  // Declared bytes not read yet; -1 for chunks.
  std::int64_t unread_declared() const {
    return kind_ == Kind::length ? static_cast<std::int64_t>(remaining_) : (kind_ == Kind::none ? 0 : -1);
  }

  // Whether the body can still be read to its end when the client sends
  // nothing more and `available` bytes of it are here (buffered or waiting
  // in the socket): false when it never can (a declared length not reached,
  // a chunk that stays short, nothing left at all) or the handler closed
  // it. For chunks past the current one it cannot tell, and says true.
  bool could_end_with(std::size_t available) const;

  // Completes once no read is in flight (at once when none is).
  awaitable<void> wait_idle();

  // Reads and drops up to max bytes (no interim answer, no closed check).
  awaitable<DiscardOutcome> discard(std::size_t max);
  // What closing a body means for the connection: a body still far from its
  // end is not worth draining (early close); otherwise drain up to `limit`
  // bytes so the connection can carry another request. Only the draining
  // is a task (drain_on_close).
  awaitable<void> complete_close(std::size_t limit);

 private:
  awaitable<ReadResult> read_tracked(std::span<char> buf);
  awaitable<void> drain_on_close(std::size_t limit);
  // A declared length's read: the end once every declared byte came,
  // "unexpected EOF" when the stream ended before.
  void count_length_read(ReadResult& r);
  // A read is over: lets a waiter go and notes the end of the body.
  void read_done(const ReadResult& r);

  ClientEvents* events_ = nullptr;
  SocketSource* source_ = nullptr;
  Output* out_ = nullptr;
  const Response* resp_ = nullptr;
  BufferedReader* in_ = nullptr;
  Kind kind_ = Kind::none;
  std::uint64_t remaining_ = 0;
  std::optional<http::ChunkedReader> chunked_;
  bool close_flag_ = false;  // the request asked to close the connection
  bool saw_eof_ = false;
  bool closed_ = false;
  bool close_done_ = false;
  bool early_ = false;       // closed with bytes left that were not drained
  bool busy_ = false;        // a read is in flight (reads must not overlap)
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  std::optional<Cancel> idle_;  // raised when the read in flight ends, for wait_idle
};


}  // namespace ug::front
