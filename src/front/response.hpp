#pragma once
// The response writer of one request: status, head, body framing, trailers,
// takeover.
//
// May touch: its own 2048-byte buffer and header maps, the request it
// answers (read only), the connection's output (every byte it writes goes
// there), the request body (its leftover is dealt with before the head and
// at the end), and, through TakeoverWatch, the connection's watch read and
// the hand-over; on a takeover the socket's deadlines and read buffer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffered_reader.hpp"
#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "front/client_events.hpp"
#include "front/request.hpp"
#include "front/response_writer.hpp"
#include "http/header_map.hpp"

namespace ug::front {

class BodyStream;
class Output;
struct Settings;

// The response writer of one request.
class Response final : public ResponseWriter, public SpliceWriter {
 public:
  static constexpr std::size_t kBufSize = 2048;

  // What an answer writes to and asks of, given anew for every request.
  struct Links {
    Output* out;
    Stream* stream;      // the client socket, for a takeover
    BufferedReader* in;  // the read buffer, whose bytes a takeover hands over
    BodyStream* body;    // the request's body
    Cancel* client_gone;
    TakeoverWatch* watch;
    const Settings* settings;
  };

  void reset(const Links& l, IncomingRequest& req);

  http::HeaderMap& header() override;
  void write_header(int code, CallSite at = CallSite::here()) override;
  void write_header_with(int code, http::HeaderMap& fields, CallSite at = CallSite::here()) override;
  awaitable<WriteResult> write_body(std::span<const char> bytes, CallSite at = CallSite::here()) override;
  bool write_buffered(std::span<const char> bytes, WriteResult& r) override;
  std::span<char> read_room(std::size_t n) override;
  void took_read(std::size_t n, WriteResult& r) override;
  awaitable<Error> flush() override;
  Cancel& client_gone() override;
  void note_end(RequestEnd why) override;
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
  // What the head writer learns before the leftover request body is dealt
  // with, for composing the head after it.
  struct HeadPlan {
    bool add_length = false;              // a Content-Length line computed here
    bool wants_sniff = false;             // no Content-Type and no Content-Encoding
    bool has_date = false;                // the handler gave a Date
    bool connection_close_token = false;  // its Connection names "close"
    unsigned removed = 0;                 // handler fields the head leaves out
    std::string_view conn_line;           // a Connection line of our own
  };
  // The first half of the head: trailers, length and what becomes of the
  // connection; marks the head written. True when the leftover request body
  // must be dealt with (settle_request_body) before compose_head.
  bool start_head(std::string_view p, HeadPlan& plan);
  awaitable<void> settle_request_body(HeadPlan& plan);
  // The rest, composed into head_.
  void compose_head(std::string_view p, HeadPlan& plan);

  Links l_{};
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
  bool head_request_ = false;  // the request's method is "HEAD"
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


}  // namespace ug::front
