#pragma once
// What the parts of one request may ask of the connection that carries it,
// as two narrow interfaces the connection implements: ClientEvents for the
// socket source, the output and the body stream (what they learn of the
// client's socket), TakeoverWatch for the response writer (the watch read,
// the graceful stop and the hand-over of the socket).
//
// May touch: nothing itself. Used only inside front/: the connection
// implements both, and no part holds more of the connection than these.
#include <string>
#include <string_view>

#include "front/request_end.hpp"

namespace ug::front {

class ClientEvents {
 public:
  // A read of the socket failed (end of stream included); `why` is how the
  // request at hand, if any, ends by it. Cancels the request.
  virtual void read_failed(RequestEnd why) = 0;
  // A write to the client failed: the request and the connection are over.
  virtual void write_failed(RequestEnd why) = 0;
  // The request body has been read to its end: the watch read may start.
  virtual void body_ended() = 0;
  // "<op> unix <local>-><client>: <cause>", the text of a failure of this
  // connection's socket.
  virtual std::string error_text(std::string_view op, std::string_view cause) = 0;

 protected:
  ~ClientEvents() = default;
};

class TakeoverWatch {
 public:
  // The process stops: the answer keeps no connection.
  virtual bool draining() const = 0;
  // Stops the watch read (and the hang-up watch) at once.
  virtual void stop_watch() = 0;
  // The watch read saw the first bytes of the next request: they wait in
  // the socket, and no other read has taken them yet.
  virtual bool next_request_seen() const = 0;
  // The socket now belongs to the handler: the connection never touches it
  // again.
  virtual void handed_over() = 0;
  // How the request ends, for its access-log line; the first cause stays.
  virtual void note_end(RequestEnd why) = 0;

 protected:
  ~TakeoverWatch() = default;
};

}  // namespace ug::front
