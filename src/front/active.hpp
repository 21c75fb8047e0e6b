#pragma once
// The memory a connection needs only while it carries a request, in two
// parts: what reading a head needs, and what answering it needs.
//
// May touch: nothing by itself; it is the connection's state, owned by the
// connection and pooled per worker.
#include <array>
#include <cstddef>
#include <optional>

#include "core/buffered_reader.hpp"
#include "core/cancel.hpp"
#include "front/body_stream.hpp"
#include "front/output.hpp"
#include "front/request.hpp"
#include "front/request_parser.hpp"
#include "front/response.hpp"

namespace ug::front {

// What a request needs once its head is buffered: the request itself and
// what is derived with it. Taken when the parser starts (the connection
// waits for a head that comes in parts with only its read buffer) and given
// back whenever the connection waits, so an idle keep-alive connection costs
// little more than its socket.
struct Active {
  BufferedReader* in = nullptr;  // the connection's read buffer
  IncomingRequest req;
  BodyFraming framing;
  std::optional<Cancel> req_cancel;
  std::optional<Cancel> client_gone;
  // The head took enough bytes that its storage may be large: it is given
  // back (IncomingRequest::give_back_large) with the request.
  bool large_head = false;
};

// What answering a request needs: the body reader, the response writer and
// the output buffer. Taken only once a head has been read (accepted or
// refused), so a client that dribbles its head in holds just the read
// buffer; given back together with the reading part.
struct Answer {
  BodyStream body;
  Response resp;
  OutputBuffer out;  // the output's memory while this answer is written
};


}  // namespace ug::front
