#pragma once
// The per-request answer object. The handler fills the header map, sets the
// status once and writes body bytes; the front server frames them (declared
// length, computed length, chunks, or close-delimited), adds Date,
// Content-Type (by sniffing), Connection and Transfer-Encoding as needed, and
// finishes the answer after the handler returns.
//
// May touch: nothing itself (interfaces and plain values only). Implemented
// by front/response.hpp; used by handlers (forward/) and the front server.
#include <exception>
#include <optional>
#include <span>
#include <string>


#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "core/socket.hpp"
#include "core/splice.hpp"
#include "front/request_end.hpp"
#include "http/header_map.hpp"

namespace ug::front {

// The code location of a call, for the "superfluous WriteHeader" style log
// lines. Taken by default arguments at the call site (works on g++ and clang).
struct CallSite {
  const char* function;
  const char* file;
  int line;
  static constexpr CallSite here(const char* fn = __builtin_FUNCTION(),
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE()) {
    return {fn, file, line};
  }
};

// Thrown by ResponseWriter::abort(); the front server catches it, writes no
// log line, and closes the connection without finishing the answer.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "http: abort handler"; }
};

// What a takeover hands over: the raw client socket, on the connection's
// worker, with no deadlines and no pending operation, plus every byte the
// server had already read from the client beyond the request head (in order;
// send or parse these before reading the socket). The socket stays the
// connection's object and lives until the handler returns: the handler may
// read, write and close it, and must have every operation on it ended by
// then. On failure err is set and socket is null: the server keeps the
// connection and closes it once the handler returns.
struct TakeoverResult {
  Stream* socket = nullptr;
  std::string buffered;
  Error err;
};

class ResponseWriter : public Writer {
 public:
  ~ResponseWriter() override = default;

  // The handler header map. Changes made after the status is set no longer
  // reach the head (it is written from a snapshot), except names read as
  // trailers when the answer finishes.
  virtual http::HeaderMap& header() = 0;

  // Sets the status, once. A second call (or one after a takeover) only
  // logs. A code outside 100..999 ends the handler call as a handler failure
  // (throws). A Content-Length present now becomes the declared length.
  virtual void write_header(int code, CallSite at = CallSite::here()) = 0;

  // Adds every field of `fields` to the header map, then sets the status as
  // write_header does: for a handler that fills the whole head at once and
  // leaves the map alone until the head is out. Taking the fields this way
  // spares the snapshot of the map a status set after header() needs. The
  // fields may be moved out (`fields` is left empty or unchanged).
  virtual void write_header_with(int code, http::HeaderMap& fields, CallSite at = CallSite::here()) {
    http::HeaderMap& h = header();
    for (auto f : fields)
      for (std::string_view v : f.values) h.add(f.name, v);
    write_header(code, at);
  }

  // Accepts body bytes (sets status 200 first if unset). Errors: the status
  // allows no body, more than the declared length, the connection was taken
  // over, or the socket write failed. Bytes go through a 2048-byte response
  // buffer; nothing is guaranteed on the wire before flush() or the end.
  awaitable<WriteResult> write(std::span<const char> bytes) override {
    return write_body(bytes, CallSite::here());
  }
  virtual awaitable<WriteResult> write_body(std::span<const char> bytes,
                                            CallSite at = CallSite::here()) = 0;

  // Takes body bytes without a task where write() would only put them into
  // the response buffer (status set, body allowed, within the declared
  // length, room left): true, with `r` (a fresh result) what write() would
  // give. False: nothing happened, and write() does the rest.
  virtual bool write_buffered(std::span<const char> bytes, WriteResult& r) {
    (void)bytes, (void)r;
    return false;
  }

  // Room for n body bytes to be read into directly, where write() of n
  // bytes would only put them into the response buffer (the conditions of
  // write_buffered): the bytes read there are then taken with took_read(),
  // before anything else is written or flushed. Empty: read them elsewhere.
  virtual std::span<char> read_room(std::size_t n) {
    (void)n;
    return {};
  }
  // Takes the first n bytes of the room read_room() gave, as
  // write_buffered() takes bytes; `r`, a fresh result, gets what write()
  // would give.
  virtual void took_read(std::size_t n, WriteResult& r) { (void)n, (void)r; }

  // Frames what is buffered (writing the head first if needed) and writes
  // the connection output buffer to the socket.
  virtual awaitable<Error> flush() = 0;

  // Fires (once) when a read of the client connection fails while this
  // request is current: the client closed, half-closed or reset the
  // connection, or a body read failed. Never for write failures. Stays
  // raised, so a late look still sees it.
  virtual Cancel& client_gone() = 0;

  // Notes how the request ends, for its access-log line, when the handler
  // knows the cause (an upstream failure); the first cause noted stays.
  virtual void note_end(RequestEnd why) { (void)why; }

  // Abandons the answer: throws AbortHandler. Let it propagate out of the
  // handler; the client gets what reached the output buffer, then the
  // connection closes.
  [[noreturn]] void abort() { throw AbortHandler{}; }

  // Hands the raw connection to the handler (for a protocol switch). Writes
  // and flushes the head first if the status was set. After a successful
  // takeover the server never touches the connection again.
  virtual awaitable<TakeoverResult> takeover() = 0;

  // Takes body bytes from a pipe straight onto the socket, when that gives
  // the client exactly what write() would: the head is out, the length is
  // declared and nothing else waits in the response buffer. Null otherwise.
  virtual SpliceWriter* splice_writer() { return nullptr; }
};

}  // namespace ug::front
