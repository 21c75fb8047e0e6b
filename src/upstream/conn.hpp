#pragma once
// One TCP connection to the upstream: its socket, its 4096-byte read buffer
// and write buffer, and the facts the reuse and retry rules test.
//
// May touch: its own socket (registered on its home worker's event loop),
// buffers and timers, only on the home worker's thread. A connection moves
// to another worker only through the pool (idle_pool.cpp): the old home
// releases the descriptor and hands the connection over by posting it; the
// new home registers it again. Its idle entry (IdleEntry) is the pool's
// record: only idle_pool.cpp looks inside.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/uio.h>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/loop.hpp"
#include "core/rc.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "core/waker.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

class Conn;
class Pool;

// The pool's record of one connection: where it is, and its idle watch.
// Kept inside the connection so that returning it costs no allocation, but
// only the pool (idle_pool.cpp) reads or writes it.
class IdleEntry {
 public:
  // Takes the idle watch's timer out of the home loop (when the connection
  // ends or leaves that loop).
  void stop(Loop& home) {
    if (check_.armed()) home.disarm(check_);
  }

 private:
  friend class Pool;
  enum class Where { active, idle, gone };
  struct Check : TimerNode {
    Conn* self = nullptr;
  };
  Where where_ = Where::active;
  // Wall-clock time of the return: a machine that slept past the idle time
  // counts that sleep too.
  std::chrono::system_clock::time_point since_{};
  // The idle watch (idle_pool.cpp): a read hook on the socket and this timer,
  // which runs the check an event asked for, or ends the idle time.
  Check check_;
  Clock::time_point deadline_{};
  Pool* owner_ = nullptr;
};

// The socket as the read buffer's source: composes the read error texts
// ("read tcp 127.0.0.1:41234->127.0.0.1:8080: read: connection reset by
// peer") and reports a cancelled connection as "context canceled".
class SocketSource final : public Reader {
 public:
  explicit SocketSource(Conn& c) : c_(c) {}
  awaitable<ReadResult> read(std::span<char> buf) override;
  void close() override;

 private:
  Conn& c_;
};

class Conn : public RcObject {
  // First, so the read buffer below can be built on it.
  SocketSource src_;

 public:
  // Takes a connected socket registered on nothing yet; broken() when it
  // cannot be registered on `home`.
  Conn(Loop& home, int fd, std::string local, std::string dest);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Loop* home() const { return home_; }
  int fd() const { return sock_.fd(); }
  Stream& stream() { return sock_; }
  const std::string& local() const { return local_; }
  void set_local(std::string l) { local_ = std::move(l); }
  const std::string& dest() const { return dest_; }

  // Writes every byte (one writev for several buffers); counts what left.
  awaitable<Error> write(std::span<const iovec> bufs);
  awaitable<Error> write(std::string_view bytes);
  // One write without waiting: true when it is over (every byte left, or the
  // socket refused them and `err` says why), false when bytes remain; `sent`
  // counts what left either way.
  bool write_now(std::string_view bytes, std::size_t& sent, Error& err);

  // Moves at most `max` bytes from the socket into the pipe, waiting for
  // them: n 0 and no error at the end of the stream (peer_finished is set).
  awaitable<ReadResult> splice_read(SplicePipe& p, std::size_t max);
  // Writes the n bytes the pipe holds, like write() (counts what left).
  awaitable<Error> splice_write(SplicePipe& p, std::size_t n);

  // Closes the socket (home thread only); the first reason stays.
  void close(const char* reason);
  // Closes an idle connection whose answer was read to its end that the
  // pool has no room for, with a reset (home thread only).
  void discard(const char* reason);
  // Marks the exchange cancelled and closes; later failures read as
  // "context canceled".
  void cancel();
  bool broken() const { return closed_reason_ != nullptr; }
  bool canceled() const { return canceled_; }

  // Moving between workers: detach() on the old home gives up the
  // descriptor (it leaves that loop's epoll set); attach() on the new home
  // registers it there. broken() after attach() when that failed.
  void detach();
  void attach(Loop& l);

  // The text a read or write failure carries: "read tcp L->D: read: <cause>".
  Error io_error(const char* op, int err) const;
  // The same for an operation the failure of any byte to move for the stall
  // limit ended: "read tcp L->D: i/o timeout", of the stalled kind.
  Error stall_error(const char* op) const;

  // --- read-ahead ---------------------------------------------------------
  // A socket read made for the read buffer can also fill a second block of
  // 4096 bytes, so an answer a little larger than the buffer (a head and a
  // body of a few KiB) arrives with one system call. Those bytes come next
  // in the stream: the socket source hands them out before it reads the
  // socket again, so the read buffer sees the same bytes in the same order
  // and its limits hold as before. The block is held only while it has
  // bytes.
  //
  // A vectored read costs a little more than a plain one, so a connection
  // reads ahead only while its answers are large: start_answer(), called
  // before each request is sent, turns it on when the previous answer took
  // more than one socket read or used read-ahead bytes, and off otherwise.
  void start_answer() {
    read_ahead_ = reads_ > 1 || ahead_used_;
    reads_ = 0;
    ahead_used_ = false;
  }
  std::size_t ahead() const { return ahead_w_ - ahead_r_; }
  std::string_view ahead_bytes() const { return {ahead_ + ahead_r_, ahead()}; }
  // Moves at most dst.size() read-ahead bytes into dst; how many.
  std::size_t take_ahead(std::span<char> dst);
  // Bytes received from the socket and not yet consumed: the read buffer's,
  // then the read-ahead.
  std::size_t held() const { return in_.buffered() + ahead(); }
  // The held bytes in one piece, at most scratch.size() of them (copied
  // into scratch when they lie in both places).
  std::string_view held_bytes(std::span<char> scratch) const;
  // Held bytes into buf without a system call, the read buffer's first:
  // true with `res` set (never end: more may follow on the socket); false,
  // nothing done, when none are held or buf is empty.
  bool read_held(std::span<char> buf, ReadResult& res) {
    if (ahead_ == nullptr) return in_.read_buffered(buf, res);
    return read_held_ahead(buf, res);
  }

  // --- buffers ------------------------------------------------------------
  BufferedReader& in() { return in_; }
  const BufferedReader& in() const { return in_; }
  // Request heads and chunk framing.
  std::string& wbuf() { return wbuf_; }
  // The 32768-byte body copy buffer, made on first use.
  std::span<char> piece() {
    if (!piece_) piece_.reset(new char[kPiece]);
    return {piece_.get(), kPiece};
  }

  // --- facts of the reuse and retry rules -------------------------------
  // Offered to the pool at least once: it has served before, so a failure
  // on it may be a stale connection rather than the upstream's answer.
  bool served_before() const { return served_before_; }
  void mark_served() { served_before_ = true; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  // Bytes received from the socket so far, consumed or held.
  std::uint64_t bytes_read() const { return bytes_read_; }
  // A read returned end of stream.
  bool peer_finished() const { return peer_finished_; }
  // A write failed on the socket itself, not by our close.
  bool write_refused() const { return write_refused_; }
  // Still open both ways: not closed, and the upstream has not ended its
  // side.
  bool intact() const { return !broken() && !peer_finished_; }

  // The pool's record (only the pool looks inside).
  IdleEntry& idle_entry() { return idle_; }

 private:
  friend class SocketSource;
  // Counts what left; a failure becomes its error text.
  Error wrote(const IoOutcome& o);
  // Drops n read-ahead bytes, and the block with the last of them.
  void consume_ahead(std::size_t n);
  bool read_held_ahead(std::span<char> buf, ReadResult& res);

  static constexpr std::size_t kPiece = 32768;

  BufferedReader in_;
  std::string wbuf_;
  std::unique_ptr<char[]> piece_;
  bool served_before_ = false;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool peer_finished_ = false;
  bool write_refused_ = false;
  IdleEntry idle_;

  Stream sock_;
  Loop* home_;
  int released_fd_ = -1;
  std::string local_;
  std::string dest_;
  const char* closed_reason_ = nullptr;
  bool canceled_ = false;
  char* ahead_ = nullptr;  // a block from the read buffer's free list while it holds bytes
  std::uint32_t ahead_r_ = 0, ahead_w_ = 0;
  std::uint32_t reads_ = 0;  // socket reads that brought bytes since start_answer()
  bool ahead_used_ = false;  // one of them filled the read-ahead block
  bool read_ahead_ = false;
};

// Destination text of the settings: "127.0.0.1:8080", "[::1]:8080".
std::string dest_text(const Settings& s);

// Dials the destination on the caller's worker: at most dial_timeout, given
// up when `cancel` is raised (Error::canceled()). Sets TCP_NODELAY and
// keep-alive. Errors: "dial tcp D: connect: <cause>", "dial tcp D: i/o
// timeout", "dial tcp D: socket: <cause>".
struct DialResult {
  Rc<Conn> conn;
  Error err;
};
awaitable<DialResult> dial(const Settings& s, Cancel* cancel);

}  // namespace ug::upstream
