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
#include "front/request.hpp"
#include "front/request_parser.hpp"
#include "front/response.hpp"

namespace ug::front {

// What reading a request head needs: the read buffer and the request.
// Taken when the first bytes of a head arrive and given back while the
// connection waits idle with nothing buffered, so an idle keep-alive
// connection costs little more than its socket.
struct Active {
  std::optional<BufferedReader> in;
  IncomingRequest req;
  BodyFraming framing;
  std::optional<Cancel> req_cancel;
  std::optional<Cancel> client_gone;
};

// What answering a request needs: the body reader, the response writer and
// the output buffer. Taken only once a head has been read (accepted or
// refused), so a client that dribbles its head in holds just the read
// buffer; given back together with the reading part.
struct Answer {
  static constexpr std::size_t kOutSize = 4096;
  BodyStream body;
  Response resp;
  std::optional<Cancel> writes_idle;    // raised when a socket write ends, for waiting writers
  std::size_t out_len = 0;
  std::array<char, kOutSize> out;
};


}  // namespace ug::front
