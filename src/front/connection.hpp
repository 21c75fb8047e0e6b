#pragma once
// One client connection of the front server: the request loop, the
// time-outs, the watch read, the output buffer, the request body streams and
// the response writer. Everything here runs on the connection's worker.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "core/io.hpp"
#include "core/stream.hpp"
#include "front/request.hpp"
#include "front/idle_list.hpp"
#include "front/request_parser.hpp"
#include "front/response_writer.hpp"
#include "front/settings.hpp"
#include "http/chunked.hpp"
#include "http/header_map.hpp"

namespace ug::front {

class Server;
class Connection;
using Socket = asio::local::stream_protocol::socket;

// The socket as the read buffer's source. Every failed read (end of stream
// included) tells the connection, which cancels the request and reports the
// client's departure.
class SocketSource final : public Reader {
 public:
  explicit SocketSource(Connection& c) : c_(c) {}
  awaitable<ReadResult> read(std::span<char> buf) override;
  void close() override {}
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

  void reset(Connection& c, BufferedReader& in, const BodyFraming& f, bool close_flag, http::HeaderMap* trailer);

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

  // Completes once no read is in flight (at once when none is).
  awaitable<void> wait_idle();

  // Reads and drops up to max bytes (no interim answer, no closed check).
  awaitable<DiscardOutcome> discard(std::size_t max);
  // What closing a body means for the connection: a body still far from its
  // end is not worth draining (early close); otherwise drain up to `limit`
  // bytes so the connection can carry another request.
  awaitable<void> complete_close(std::size_t limit);

 private:
  awaitable<ReadResult> read_tracked(std::span<char> buf);
  // A declared length's read: the end once every declared byte came,
  // "unexpected EOF" when the stream ended before.
  void count_length_read(ReadResult& r);
  // A read is over: lets a waiter go and notes the end of the body.
  void read_done(const ReadResult& r);

  Connection* c_ = nullptr;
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

// The response writer of one request.
class Response final : public ResponseWriter, public SpliceWriter {
 public:
  static constexpr std::size_t kBufSize = 2048;

  void reset(Connection& c, IncomingRequest& req);

  http::HeaderMap& header() override;
  void write_header(int code, CallSite at = CallSite::here()) override;
  awaitable<WriteResult> write_body(std::span<const char> bytes, CallSite at = CallSite::here()) override;
  awaitable<Error> flush() override;
  Cancel& client_gone() override;
  awaitable<TakeoverResult> takeover() override;
  SpliceWriter* splice_writer() override;
  Error before_splice(SplicePipe& p, std::uint64_t run) override;
  awaitable<WriteResult> splice_from(SplicePipe& p, std::size_t n) override;

  // Completes the answer after the handler returned.
  awaitable<void> finish();
  // Drops unframed body bytes (abort, failure).
  void drop_buffer() { rlen_ = 0; }

  bool close_after() const { return close_after_; }
  bool body_limit_hit() const { return limit_hit_; }
  // The handler body's OPTIONS-style "too large" verdict.
  void mark_request_too_large();
  bool head_written() const { return head_written_; }
  bool taken_over() const { return taken_over_; }
  // The status set so far (0: none), and the body bytes accepted within the
  // declared length.
  int status() const { return status_; }
  std::uint64_t body_written() const {
    return static_cast<std::uint64_t>(declared_ >= 0 ? std::min(written_, declared_) : written_);
  }
  // Declared length kept and exactly met, no chunk left short (or not
  // applicable).
  bool length_satisfied() const;

 private:
  awaitable<Error> frame(std::string_view piece);
  awaitable<Error> write_head(std::string_view p);

  Connection* c_ = nullptr;
  IncomingRequest* req_ = nullptr;
  http::HeaderMap handler_;
  http::HeaderMap snapshot_;
  bool has_snapshot_ = false;
  bool header_asked_ = false;
  int status_ = 0;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  bool close_after_ = false;
  bool limit_hit_ = false;
  bool wants10_keepalive_ = false;
  bool wants_close_ = false;
  bool head_written_ = false;
  bool chunking_ = false;
  bool has_trailers_ = false;
  bool handler_done_ = false;
  bool taken_over_ = false;
  std::vector<std::string> declared_trailers_;
  // A chunk whose size line already left (or waits in the pipe) before its
  // data: the data bytes it still needs.
  std::uint64_t open_chunk_left_ = 0;
  std::string head_;  // scratch for building the head and trailers
  std::size_t rlen_ = 0;
  std::array<char, kBufSize> rbuf_;
};

// The memory a connection needs only while it carries a request: read
// buffer, output buffer, request, response writer. Pooled per worker and
// given back while the connection waits idle with nothing buffered, so an
// idle keep-alive connection costs little more than its socket.
struct Active {
  static constexpr std::size_t kOutSize = 4096;
  // The socket with its deadlines (timers and all) exists only while active.
  std::optional<DeadlineStream<Socket>> stream;
  std::optional<BufferedReader> in;
  IncomingRequest req;
  BodyFraming framing;
  BodyStream body;
  Response resp;
  std::optional<Cancel> req_cancel;
  std::optional<Cancel> client_gone;
  asio::cancellation_signal watch_sig;  // stops the watch read's wait
  std::optional<Cancel> writes_idle;    // raised when a socket write ends, for waiting writers
  std::size_t out_len = 0;
  std::array<char, kOutSize> out;
};

class Connection final : public IdleEntry {
 public:
  Connection(Server& srv, Socket sock);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection from its first request (or, resumed, from the
  // end of an idle wait) until it is closed, taken over or parked idle; then
  // deletes it unless it is parked. The connection owns itself throughout.
  static awaitable<void> drive(Connection* c, bool resumed);

  // --- used by the body, the source and the writer ---------------------
  const Settings& settings() const { return settings_; }
  DeadlineStream<Socket>& stream() { return *act_->stream; }
  SocketSource& source() { return source_; }
  Active& active() { return *act_; }
  IncomingRequest& request() { return act_->req; }
  BodyStream& body() { return act_->body; }
  bool handler_running() const { return handler_running_; }
  bool taken_over() const { return taken_over_; }
  void set_taken_over() { taken_over_ = true; }
  void set_handed_over() { handed_over_ = true; }

  // A read of the socket failed (end of stream included).
  void on_read_failure();
  // The request body has been read to its end.
  void on_body_end();
  // Stops the watch read at once; a wait it leaves behind ends harmlessly.
  void stop_watch();
  // The watch read saw the first bytes of the next request: they wait in
  // the socket, and no other read has taken them yet.
  bool next_request_seen() const { return next_seen_; }

  // Output buffer: bytes go out when it is full or flushed.
  awaitable<Error> out_write(std::string_view bytes);
  awaitable<Error> out_flush();
  // What the output buffer holds, then (given a pipe) the n bytes it holds.
  awaitable<Error> out_splice(SplicePipe* p, std::size_t n);
  const Error& write_failure() const { return werr_; }
  awaitable<void> write_continue();

  std::string read_error_text(std::string_view cause);
  std::string write_error_text(std::string_view cause);

 private:
  enum class Outcome { keep, closed, taken, parked };
  awaitable<Outcome> run(bool resumed);
  awaitable<Outcome> serve_one();
  // Waits (with the buffers) for the first 4 bytes of the next request.
  awaitable<bool> wait_for_head_bytes();
  // Idle with nothing buffered: no task and no buffer stays behind, only a
  // readiness wait on the socket and a place in the worker's idle list.
  void park();
  void on_wake(std::error_code ec);
  void idle_expired() override;
  // The fixed answer to a refused head; too_large when reading it used up
  // the head allowance.
  awaitable<void> refuse(const Refusal& r, bool too_large, Clock::time_point t0);
  awaitable<void> options_answer();
  awaitable<void> plain_close();
  awaitable<void> lingering_close();
  void start_watch();
  void arm_watch();
  void on_watch(std::uint32_t gen, std::error_code ec, std::size_t n);
  // Deletes the connection, or, while a watch wait is still to complete,
  // leaves that to the wait's end.
  void destroy();
  void activate();
  void deactivate();
  Socket& socket() { return act_ ? act_->stream->socket() : *parked_; }
  void close_socket();
  void record_write_failure(const IoOutcome& o);
  awaitable<void> lock_writes();
  void unlock_writes();
  std::string conn_names();
  // Access-log lines (only called with a log): one for any finished
  // request, and one for a request whose head was accepted, from the
  // response writer, with `status_if_none` when it set no status.
  void log_access(Clock::time_point t0, int status, std::uint64_t body_bytes, bool head_accepted);
  void log_answered(Clock::time_point t0, int status_if_none);

  Server& srv_;
  const Settings& settings_;
  std::optional<Socket> parked_;  // the socket while no Active holds it
  IdleList* idle_list_;           // the worker's idle connections
  Clock::time_point idle_deadline_{};
  bool idle_expired_ = false;     // the idle time-out passed while parked
  SocketSource source_;
  std::unique_ptr<Active> act_;
  Cancel conn_cancel_;  // raised once, never cleared; each request's cancellation hangs below it
  std::string remote_;
  bool prev_was_post_ = false;  // stray CR LF may follow a POST body
  Error werr_;
  bool writing_ = false;             // a socket write is under way
  bool current_ = false;          // a request is being handled
  bool handler_running_ = false;
  bool watch_running_ = false;
  bool next_seen_ = false;        // see next_request_seen()
  bool destroy_pending_ = false;  // destroy() came while a watch wait was out
  std::uint8_t watch_waits_ = 0;  // watch waits started and not yet completed
  char watch_byte_ = 0;           // where the watch read peeks
  std::uint32_t watch_gen_ = 0;   // bumped by each stop: older waits are stale
  bool taken_over_ = false;       // the writer counts the connection as taken over
  bool handed_over_ = false;      // the socket now belongs to the handler
};

// The text form of a Unix socket name: "@" for an unnamed socket, the path,
// or "@" and the abstract name. `peer` picks the peer's name, else our own.
std::string unix_socket_name(int fd, bool peer);

}  // namespace ug::front
