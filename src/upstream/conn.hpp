#pragma once
// One TCP connection to the upstream: its socket, its 4096-byte read buffer
// and write buffer, and the facts the reuse and retry rules test.
//
// A connection lives on one worker at a time (its home): only that worker's
// thread touches the socket, the buffers and the timers, except that a taker
// on another worker may release an idle connection's descriptor from the old
// home's reactor itself. The pool moves it between workers by releasing the
// descriptor and adopting it on the new home (idle_pool.cpp explains the rule).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/fast_io.hpp"
#include "core/io.hpp"
#include "core/splice.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

class Conn;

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

// The execution context behind an executor: two executors of one worker
// compare equal by it.
asio::execution_context* context_of(const asio::any_io_executor& ex);

class Conn : public std::enable_shared_from_this<Conn> {
  // First, so the read buffer below can be built on it.
  SocketSource src_;

 public:
  Conn(asio::ip::tcp::socket sock, std::string dest);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const asio::any_io_executor& home() const { return home_; }
  bool is_home(const asio::any_io_executor& ex) const { return context_of(ex) == context_of(home_); }
  // The descriptor, fixed for the connection's life (readable from any
  // thread while the pool holds the connection).
  int fd() const { return fd_; }
  const std::string& local() const { return local_; }
  const std::string& dest() const { return dest_; }

  // Writes every byte (one writev for several buffers); counts what left.
  awaitable<Error> write(std::span<const asio::const_buffer> bufs);
  awaitable<Error> write(std::string_view bytes);
  // One write without waiting: true when it is over (every byte left, or the
  // socket refused them and `err` says why), false when bytes remain; `sent`
  // counts what left either way.
  bool write_now(std::string_view bytes, std::size_t& sent, Error& err);

  // For moving body bytes without copying them (home thread): the socket's
  // descriptor, made non-blocking (-1 when closed), and a wait until it is
  // readable (an error once it was closed or the exchange cancelled).
  int splice_fd();
  awaitable<std::error_code> wait_readable();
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
  const char* closed_reason() const { return closed_reason_; }
  bool canceled() const { return canceled_; }

  // Moving between workers: detach() stops the idle watch and gives up the
  // descriptor, then attach() on the new home adopts it. detach() runs on
  // the home thread, or on a taker's thread for a connection just taken out
  // of the pool: the old home's reactor and timer queue take their own
  // locks, and nothing on the old home touches a pooled connection's socket
  // or timer (the idle watch's aborted completions run there and find
  // nothing to do). broken() after attach() when the descriptor was lost.
  void detach();
  void attach(const asio::any_io_executor& ex);

  // Idle watch (home thread): one peeking receive and one timer; `done` runs
  // on home with true when bytes or end of stream arrived, false when the
  // timer fired. Aborted waits never call it.
  template <class Fn>
  void watch_idle(std::chrono::milliseconds timeout, Fn done);
  void stop_idle_watch();

  // The text a read or write failure carries: "read tcp L->D: read: <cause>".
  Error io_error(const char* op, const std::error_code& ec) const;

  // --- facts of the reuse and retry rules -------------------------------
  BufferedReader in;
  std::string wbuf;              // request heads and chunk framing
  std::unique_ptr<char[]> piece;  // 32768-byte body copy buffer, made on first upload
  bool reused = false;           // offered to the pool at least once
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_read = 0;
  bool peer_finished = false;    // a read returned end of stream
  bool write_refused = false;    // a write failed on the socket itself, not by our close

  // --- pool bookkeeping, guarded by the pool's mutex --------------------
  enum class Where { active, idle, gone };
  Where where = Where::active;
  std::uint64_t idle_gen = 0;  // bumps whenever it enters or leaves the idle list
  std::chrono::system_clock::time_point idle_since{};

 private:
  friend class SocketSource;
  // One send of the gathered bytes without waiting: true when the write is
  // over (every byte left, or `ec` holds the socket's refusal); `n` counts
  // what left.
  bool send_at_once(const fast_io::Gathered& g, std::size_t& n, std::error_code& ec);
  // Counts what left; a failure becomes its error text.
  Error wrote(std::size_t n, const std::error_code& ec);
  // Both belong to the home's reactor: a move to another worker drops them
  // and builds new ones there.
  std::optional<asio::ip::tcp::socket> sock_;
  std::optional<asio::steady_timer> idle_timer_;
  asio::any_io_executor home_;
  int fd_ = -1;
  int released_fd_ = -1;
  bool v6_ = false;
  std::string local_;
  std::string dest_;
  const char* closed_reason_ = nullptr;
  bool canceled_ = false;
  bool likely_readable_ = false;  // the last read filled its buffer
  char peek_byte_ = 0;            // target of the idle watch's peek
};

template <class Fn>
void Conn::watch_idle(std::chrono::milliseconds timeout, Fn done) {
  auto self = shared_from_this();
  // The timer stays with the connection while it lives on this worker.
  if (!idle_timer_) idle_timer_.emplace(home_);
  idle_timer_->expires_after(timeout);
  auto shared_done = std::make_shared<Fn>(std::move(done));
  idle_timer_->async_wait([self, shared_done](std::error_code ec) {
    if (!ec) (*shared_done)(false);
  });
  // A peeking receive rather than a readiness wait: when the answer's last
  // read found the socket empty and nothing arrived since, asio queues it
  // without a system call (a readiness wait always costs an epoll_ctl), and
  // the next exchange's first read starts the same way.
  sock_->async_receive(asio::buffer(&peek_byte_, 1), asio::socket_base::message_peek,
                       [self, shared_done](std::error_code ec, std::size_t) {
                         if (ec != asio::error::operation_aborted) (*shared_done)(true);
                       });
}

// Destination text of the settings: "127.0.0.1:8080", "[::1]:8080".
std::string dest_text(const Settings& s);

// Dials the destination on the caller's worker: at most dial_timeout, given
// up when `cancel` is raised (Error::canceled()). Sets TCP_NODELAY and
// keep-alive. Errors: "dial tcp D: connect: <cause>", "dial tcp D: i/o
// timeout", "dial tcp D: socket: <cause>".
struct DialResult {
  std::shared_ptr<Conn> conn;
  Error err;
};
awaitable<DialResult> dial(const Settings& s, Cancel* cancel);

}  // namespace ug::upstream
