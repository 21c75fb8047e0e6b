#pragma once
// Every byte to a client socket goes out through its connection's Output: the
// response writer's head, body and trailers, the "100 Continue" interim
// answer (from a body read), and the event-stream flushes (through the
// writer). Tasks of one request may write at the same time; the output lets
// one socket write happen at a time and keeps its 4096-byte buffer untouched
// while its bytes are on their way.
//
// May touch: the connection's socket (writes only), the output buffer in the
// connection's answer memory (attached while there is an answer), and,
// through ClientEvents, the connection's failure reporting (the first write
// failure cancels the request, and every later write then reports it).
//
// It also counts, for the access log, the answer body bytes the socket took:
// writers mark which of their bytes are body (the rest is head, chunk
// framing, trailers), and the output keeps the places of the marked bytes
// not yet written, so that a write that fails half-way still tells how many
// of them got out. Every write that succeeds empties the buffer, so only a
// few places are ever kept, in the answer's memory beside the buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/cancel.hpp"
#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "front/client_events.hpp"

namespace ug::front {

// The answer body bytes of one answer, given to the output and taken by the
// socket. It lives with the answer's memory (the output buffer), so an idle
// connection holds none of it.
struct BodyCount {
  // A run of marked bytes, as places in the stream of bytes given to the
  // output.
  struct Run {
    std::uint64_t from, to;
  };
  static constexpr std::size_t kRuns = 8;

  // Counts n bytes given to the output, body or not.
  void given(std::size_t n, bool body) {
    const std::uint64_t from = given_;
    given_ += n;
    if (body && n > 0) {
      body_given_ += n;
      note_body_run(from);
    }
  }
  // n bytes the socket took: usually all given so far, and no run is left.
  void took(std::size_t n) {
    taken_ += n;
    if (taken_ == given_)
      nruns_ = 0;
    else if (nruns_ > 0)
      drop_taken_runs();
  }
  // No room to note another run: such bytes go out with a socket write.
  bool runs_full(bool body) const { return body && nruns_ == kRuns; }
  // The last run ends with the bytes given so far: more body bytes join it.
  bool last_run_adjoins() const { return nruns_ > 0 && runs_[nruns_ - 1].to == given_; }
  // The body given, less what of its runs the socket has not taken.
  std::uint64_t delivered() const;
  void reset() {
    body_given_ = 0;
    nruns_ = 0;
    taken_ = given_ = 0;
  }

 private:
  void note_body_run(std::uint64_t from);
  void drop_taken_runs();

  std::uint64_t given_ = 0;  // bytes given to the output for this answer
  std::uint64_t taken_ = 0;  // of them, the bytes the socket took
  std::uint64_t body_given_ = 0;  // body bytes of the answer given
  std::array<Run, kRuns> runs_{};  // body runs not yet wholly out, oldest first
  std::size_t nruns_ = 0;
};

// The output's memory, part of an answer's: the bytes waiting for the
// socket and the count of their body bytes.
struct OutputBuffer {
  static constexpr std::size_t kSize = 4096;
  std::optional<Cancel> writes_idle;  // raised when a socket write ends, for waiting writers
  std::size_t len = 0;
  BodyCount count;  // the answer body bytes given to the output and sent
  std::array<char, kSize> bytes;
};

class Output {
 public:
  Output(Stream& s, ClientEvents& events) : s_(s), events_(events) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Buffers the bytes; what does not fit leaves with the buffer in one
  // gathered write. `body`: they are answer body bytes.
  awaitable<Error> write(std::string_view bytes, bool body = false);
  // The same without a task when it needs no wait and no socket write (no
  // write under way, no failure so far, room in the buffer): true, and the
  // bytes are buffered. False: nothing happened, write() does the rest.
  bool buffer(std::string_view bytes, bool body = false);
  // Writes what the buffer holds.
  awaitable<Error> flush();
  // What the buffer holds, then (given a pipe) the n bytes the pipe holds,
  // of which the last body_tail are answer body bytes.
  awaitable<Error> splice(SplicePipe* p, std::size_t n, std::size_t body_tail = 0);
  // The interim answer, flushed at once.
  awaitable<void> write_continue();
  // The first write failure (none: empty).
  const Error& failure() const { return werr_; }

  // The memory of the answer at hand; every write but flush() needs one.
  // Detached while the connection has no answer.
  void attach(OutputBuffer& b) {
    b.len = 0;
    buf_ = &b;
  }
  void detach() { buf_ = nullptr; }

  // Body bytes of the current answer that the socket took; counting starts
  // anew with start_answer().
  std::uint64_t body_delivered() const { return buf_ ? buf_->count.delivered() : 0; }
  void start_answer();

 private:
  void record_failure(const IoOutcome& o);
  awaitable<void> lock();
  void unlock();

  Stream& s_;
  ClientEvents& events_;
  OutputBuffer* buf_ = nullptr;
  Error werr_;
  bool writing_ = false;  // a socket write is under way
};

}  // namespace ug::front
