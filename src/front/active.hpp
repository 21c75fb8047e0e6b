#pragma once
// The memory a connection needs only while it carries a request.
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

// The memory a connection needs only while it carries a request: read
// buffer, output buffer, request, response writer. Pooled per worker and
// given back while the connection waits idle with nothing buffered, so an
// idle keep-alive connection costs little more than its socket.
struct Active {
  static constexpr std::size_t kOutSize = 4096;
  std::optional<BufferedReader> in;
  IncomingRequest req;
  BodyFraming framing;
  BodyStream body;
  Response resp;
  std::optional<Cancel> req_cancel;
  std::optional<Cancel> client_gone;
  std::optional<Cancel> writes_idle;    // raised when a socket write ends, for waiting writers
  std::size_t out_len = 0;
  std::array<char, kOutSize> out;
};


}  // namespace ug::front
