#pragma once
// One client connection of the front server: the request loop, the
// time-outs and the watch read.
//
// May touch: its socket (the one stream of the connection, registered on its
// worker's loop), its pooled request memory (active.hpp) and the server's
// connection count. Everything runs on the connection's worker; the task
// that runs run() owns the connection and ends it. The parts of a request
// reach it only through the two interfaces of client_events.hpp; only the
// server (and nothing outside front/) includes this file.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/spares.hpp"
#include "core/splice.hpp"
#include "core/waker.hpp"
#include "front/active.hpp"
#include "front/body_stream.hpp"
#include "front/client_events.hpp"
#include "front/fixed_answer.hpp"
#include "front/output.hpp"
#include "front/peer.hpp"
#include "front/request.hpp"
#include "front/request_end.hpp"
#include "front/request_parser.hpp"
#include "front/response.hpp"
#include "front/settings.hpp"
#include "front/socket_source.hpp"

namespace ug::front {

class Server;
struct ConnectionList;

class Connection final : public ClientEvents, public TakeoverWatch {
 public:
  // Takes the accepted descriptor and registers it on `loop`; ok() is false
  // (and the descriptor closed) when that fails.
  // `counted`: loop.clients() counts this connection, to be uncounted at its end.
  // `peer`: the client address as accept reported it (unix_name_text); when
  // empty, it is asked of the socket.
  Connection(Server& srv, Loop& loop, int fd, bool counted = false, std::string peer = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection lives in a dense slot of its worker's spares (as does the
  // frame of run()), apart from the memory of its requests: what a burst of
  // requests took then goes back to the system in whole pages, where an
  // idle connection between them would pin them.
  static void* operator new(std::size_t n) { return Spares::take_dense(n); }
  static void operator delete(void* p) noexcept { Spares::give_dense(p); }
  bool ok() const { return started_; }

  // Serves the connection from its first request until it is closed or
  // taken over, waiting idle between requests. The task that runs this owns
  // the connection and ends it; it returns once nothing of the connection
  // (watch read included) is left running. Never throws.
  LongTask<void> run();

  // --- graceful stop (Server::drain_here, cut_here) ------------------------
  // The process stops accepting: the request in flight (or, on a connection
  // that has not had one yet, its first) is finished, its answer says
  // "Connection: close" when its head is still to be written, and the
  // connection ends after it. One idle between requests ends at once, unless
  // the next request's bytes are there already.
  void drain();
  // The drain's time is over: the connection is cut where it stands, a
  // protocol switch included. This is the one place a drain ends a request
  // before its end.
  void cut_by_drain();
  Connection* next_here() const { return next_here_; }

 private:
  // --- ClientEvents (the socket source, the output, the body) --------------
  void read_failed(RequestEnd why) override;
  void write_failed(RequestEnd why) override;
  void body_ended() override;
  std::string error_text(std::string_view op, std::string_view cause) override;
  // --- TakeoverWatch (the response writer) ---------------------------------
  bool draining() const override { return draining_; }
  void stop_watch() override;
  bool next_request_seen() const override { return next_seen_; }
  void handed_over() override { handed_over_ = true; }
  // The first cause noted since its head was read stays, except that
  // `drain` (a graceful stop out of time) replaces any. Note it before
  // cutting the connection.
  void note_end(RequestEnd why) override {
    if (why == RequestEnd::drain || end_ == RequestEnd::whole) end_ = why;
  }

  // Raises the cancellation of the request (see conn_failed_).
  void cancel_requests();

  enum class Outcome { keep, closed, taken };
  // What the request loop waits for (see run()).
  enum class Want : std::uint8_t {
    head,  // a whole head, or one the parser can refuse without more bytes
    idle,  // the first bytes of the next request, with nothing buffered
    four,  // the first 4 bytes of the next request
  };
  // What the loop waits for is here already.
  bool wanted_here(Want want) const;
  // Before the readiness wait: what the wait need not hold goes back.
  void before_wait(Want want);
  // After it: reads what came; true when the wait or the read failed (an
  // idle wait that got bytes goes on with Want::four).
  bool after_wait(bool failed, Want& want);
  // After an answer that keeps the connection: the idle wait's time-out;
  // false when the drain ends the connection here instead.
  bool keep_after_answer();
  // Starts reading a head: its time-out, its allowance, and the stray line
  // ends after a POST. Returns the moment the head's time counts from.
  Clock::time_point start_head();
  // Reads what the socket holds into the read buffer, without waiting;
  // false once the socket has ended or failed (or the buffer is full).
  bool read_now();
  // Bytes of a next request wait in the read buffer (or in the socket, as
  // the watch read saw).
  bool next_request_buffered() const;
  // The CR LF bytes (at most 4) that some clients send after a POST body at
  // the start of the read buffer: no part of the next request.
  std::size_t stray_line_ends() const;
  // Parses the head buffered (or begun) and handles the request.
  awaitable<Outcome> serve_one(Clock::time_point t0);
  // The head has been read (or refused): the answer's memory and the write
  // time-out. True when reading it used up the head allowance.
  bool head_read(const Refusal& r);
  // Makes the accepted head the handler's request: its time-outs, its
  // cancellation, its body and its answer.
  void accept_request(Clock::time_point t0);
  // The request expects what the server cannot give (an Expect other than
  // "100-continue"); a "100-continue" is noted for the body.
  bool expectation_failed();
  awaitable<void> refuse_expectation(Clock::time_point t0);
  // After a handler that aborted, failed or took the socket over without
  // handing it over: what the output holds goes out, then the close.
  awaitable<void> close_after_broken(Clock::time_point t0);
  // The fixed answer to a refused head; too_large when reading it used up
  // the head allowance.
  awaitable<void> refuse(const Refusal& r, bool too_large, Clock::time_point t0);
  // Writes a fixed answer (fixed_answer.hpp) and, with an access log,
  // flushes it and logs its status.
  awaitable<void> fixed_answer(Fixed f, std::optional<std::string_view> why, bool head_accepted,
                               Clock::time_point t0);
  awaitable<void> options_answer();
  // Reads who connected (with Settings::peer_credentials) and asks the
  // fence whether they may.
  void check_peer();
  // The answer to every request of a peer the fence refused.
  awaitable<void> refuse_peer(const Refusal& r, Clock::time_point t0);
  awaitable<void> plain_close();
  awaitable<void> lingering_close();
  void start_watch();
  // One look of the watch read at the socket (after an event or at its
  // start); true once it has settled, and then it has ended.
  bool watch_look(bool event);
  static void on_watch_event(void* self);
  void end_watch(bool seen, bool gone);
  // Tells the read failure of a client that has gone, from the loop's timers.
  void notice_gone();
  // While the body is unread: a client whose socket ended in both
  // directions has gone (see connection.cpp).
  void start_hangup_watch();
  static void on_hangup_event(void* self);
  bool hangup_look();
  void stop_hangup_watch();
  // Takes the read buffer; requesting() the request, answering() the
  // answer's memory.
  void activate();
  void requesting();
  void answering();
  // Gives the request and the answer back (the read buffer stays).
  void release_request();
  // Gives everything back, the read buffer too.
  void deactivate();
  void close_socket();
  // Access-log lines (only called with a log): one for any finished
  // request, and one for a request whose head was accepted, from the
  // response writer, with `status_if_none` when it set no status.
  // `complete`: the answer was finished as the handler meant it (not
  // aborted, nothing left short); an incomplete one with no cause noted
  // ends as an upstream failure.
  void log_access(Clock::time_point t0, int status, bool head_accepted);
  void log_answered(Clock::time_point t0, int status_if_none, bool complete);

  Server& srv_;
  const Settings& settings_;
  Stream stream_;
  SocketSource source_;
  Output out_;
  std::unique_ptr<BufferedReader> in_;
  std::unique_ptr<Active> act_;
  std::unique_ptr<Answer> ans_;
  Clock::time_point idle_deadline_{};
  std::string remote_;
  PeerCredentials peer_;          // read once at set-up, when the settings ask for it
  // The watch read found the client gone, or the drain cut the connection:
  // the read failure is told when the loop's timers next run.
  struct GoneNotice : TimerNode {
    Connection* self = nullptr;
  } watch_gone_;
  RequestEnd end_ = RequestEnd::whole;  // see note_end()
  // This thread's connections of the server (Server::connections_here).
  ConnectionList* list_ = nullptr;
  Connection* prev_here_ = nullptr;
  Connection* next_here_ = nullptr;
  bool prev_was_post_ = false;    // stray CR LF may follow a POST body
  // Reading or writing the socket failed: the request's cancellation is
  // raised, and so is that of any later one at its start.
  bool conn_failed_ = false;
  bool peer_refused_ = false;     // the fence refused this peer: its request gets 403
  bool current_ = false;          // a request is being handled
  bool handler_running_ = false;  // the handler (or the OPTIONS answer) runs
  bool watch_running_ = false;
  bool hangup_watch_ = false;     // the hang-up watch runs
  bool next_seen_ = false;        // see next_request_seen()
  bool handed_over_ = false;      // the socket now belongs to the handler
  bool started_ = false;          // counted among the server's connections
  bool counted_ = false;          // counted in its loop's clients()
  bool idle_ = false;             // waiting for the next request with nothing of it buffered
  bool draining_ = false;         // see drain()
  bool drain_cut_ = false;        // see cut_by_drain()
};

}  // namespace ug::front

