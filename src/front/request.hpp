#pragma once
// What the front server hands to the handler for every accepted request head.
//
// May touch: only its own fields (give_back_large() their storage). Filled
// by the request parser and the connection; read by handlers (forward/),
// which may take the header map for the time of their call.
#include <cstdint>
#include <string>

#include "core/cancel.hpp"
#include "core/io.hpp"
#include "front/peer.hpp"
#include "http/header_map.hpp"
#include "http/url.hpp"

namespace ug::front {

struct IncomingRequest {
  std::string method;          // as sent, case kept
  std::string request_target;  // the raw text between the two blanks of the request line
  http::Url target;            // request_target parsed in request mode
  std::string proto;           // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  http::HeaderMap header;      // the head's fields, without "Host"
  // Host of an absolute-form target; else the first Host value; else empty.
  std::string host;
  // The body stream; never null while the handler runs. Yields exactly
  // content_length bytes (or the chunk data), then end; reading it to its end
  // lets the server watch the connection for the client's departure.
  Reader* body = nullptr;
  // The declared Content-Length; -1 for a chunked body and for the
  // connection preface request; 0 when there is no body.
  std::int64_t content_length = 0;
  bool chunked = false;        // transfer codings are exactly {"chunked"}
  bool close = false;          // the client asked for the connection to end after this
  // Declared trailer names (no values) for a chunked body with a Trailer
  // header; the trailer fields are merged in once the body has been read to
  // its end (undeclared ones too). has_trailer tells whether a Trailer
  // header declared any.
  http::HeaderMap trailer;
  bool has_trailer = false;
  std::string remote_addr;     // the client address: "@", a path, or "@name"
  // Who connected, when the server reads credentials (Settings::peer_credentials).
  PeerCredentials peer;
  // Raised when a read of the client connection fails, when a write to it
  // fails, and when the handler call returns. Never null while the handler
  // runs; chain your own cancellation to it.
  Cancel* cancel = nullptr;

  // Gives back the storage of a large head (fields, target, their
  // derived copies), so that a request kept for the next head costs little
  // whatever the last one was. Small storage stays for reuse.
  void give_back_large();

  bool proto_at_least(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

}  // namespace ug::front
