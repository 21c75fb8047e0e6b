#pragma once
// Moving body bytes from one socket to another through a kernel pipe
// (splice), so they never pass through user space: the upstream's socket
// pages go into the pipe and from there onto the client's socket by
// reference. Used for bodies of a declared length and for the data of large
// chunks, which is where most bytes of large answers and uploads go.
//
// A pipe lives for one answer and holds what one read moved in until all of
// it has been moved out. Making one costs four system calls, so only bodies
// with enough bytes left are moved this way.
//
// May touch: the two sockets it is given and a pipe of its own; used by the
// body relays of front and forward.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/io.hpp"

namespace ug {

// Most bytes one move takes in, and the room of a pipe: twice the system's
// default, so a MiB takes 8 moves (each a wake-up of the client).
inline constexpr std::size_t kSplicePiece = 131072;

// A non-blocking pipe (ok() is false when none could be made).
class SplicePipe {
 public:
  // Room of the pipes made from now on, in bytes (kSplicePiece at the
  // start; 0 leaves the system's default). A pipe that cannot be made that
  // large (a user over the system's pipe limits) keeps the default. Tests
  // use small pipes to show that no move depends on a pipe taking a whole
  // piece.
  static void set_size(std::size_t bytes);
  static std::size_t size();

  SplicePipe();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  bool ok() const { return rd_ >= 0; }
  int read_end() const { return rd_; }
  int write_end() const { return wr_; }
  // Bytes moved in and not yet out; tracked by the callers below.
  std::size_t held = 0;

 private:
  int rd_ = -1, wr_ = -1;
};

// One splice from a socket into the pipe without waiting: bytes moved (0 at
// end of stream) or -1 with `ec` (EAGAIN when the socket had nothing).
long splice_in(int sock_fd, SplicePipe& p, std::size_t max, std::error_code& ec);

// One splice from the pipe onto a socket without waiting: bytes moved or -1
// with `ec` (would_block when the socket had no room). A peer that has gone
// gives "broken pipe" as an error, never the signal.
long splice_out(SplicePipe& p, int sock_fd, std::size_t max, std::error_code& ec);

// splice has no "no signal" flag, so splice_out() holds SIGPIPE back around
// each call (two more system calls per move). A process that ignores SIGPIPE
// for good says so here, and the moves skip that; only ever set it while the
// signal's disposition really is SIG_IGN.
void set_sigpipe_ignored(bool ignored);

// Writes a few bytes of framing into the pipe, ahead of the bytes a move
// brings. Fails, writing nothing, when the pipe has no room for them, which
// an empty pipe always has; a pipe filled by a move may not (its slots hold
// pieces of the socket's packets, however small).
Error pipe_put(SplicePipe& p, std::string_view bytes);

// A body that can move its bytes from its socket into a pipe itself.
class SpliceReader {
 public:
  // Below this many bytes left, a body is read and written the usual way.
  static constexpr std::int64_t kMinBytes = 16384;

  virtual ~SpliceReader() = default;
  // Moves at most `max` bytes of the body into the pipe, waiting for the
  // socket when nothing is there. n, end and err mean what they mean for
  // Reader::read().
  virtual awaitable<ReadResult> splice_into(SplicePipe& p, std::size_t max) = 0;
  // Body bytes that follow as one unbroken run: no framing of the sender's
  // comes between them, and only a failure ends the run early.
  virtual std::uint64_t run_length() const = 0;
};

// A sink that can take bytes from a pipe itself.
class SpliceWriter {
 public:
  virtual ~SpliceWriter() = default;
  // Called before each move into the pipe with the reader's run_length(): a
  // sink that frames what it sends puts its framing into the pipe here, so
  // framing and bytes leave together.
  virtual Error before_splice(SplicePipe&, std::uint64_t) { return {}; }
  // Moves the `n` body bytes the pipe received onward, with any framing put
  // ahead of them, or fails like Writer::write.
  virtual awaitable<WriteResult> splice_from(SplicePipe& p, std::size_t n) = 0;
};

}  // namespace ug
