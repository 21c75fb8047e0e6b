#pragma once
// The outgoing request as the forwarder hands it to the upstream client.
// The client reads it and never changes it; the lines it adds of its own
// (Host, User-Agent default, framing, compression offer) go only onto the wire.
//
// May use: core and http (plain data). Filled by the forwarder.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/io.hpp"
#include "http/header_map.hpp"
#include "http/url.hpp"

namespace ug::upstream {

struct Request {
  std::string method = "GET";
  // Scheme, host, path and query of the target; the path and query go on
  // the request line, escaped (Url::request_uri()).
  http::Url target;
  // The target exactly as it goes on the request line, when the caller has
  // it already (the client's own bytes, which need no escaping pass); empty:
  // written from `target`. Must outlive round_trip.
  std::string_view wire_target;
  // The protocol version the client used (the wire always says HTTP/1.1);
  // expect-continue is honoured only from 1.1 on.
  int proto_major = 1;
  int proto_minor = 1;
  http::HeaderMap header;
  // Declared trailer names; their values (header lines after the last chunk)
  // are read when the body has ended, so they may be filled meanwhile.
  http::HeaderMap trailer;
  // Null for no body. Read by the client until its end and then closed.
  // The request itself is needed only until round_trip returns. The body is
  // read until round_trip fails, or the answer body ends. When the exchange
  // gives up on the connection while a body read is waiting for the client
  // (the answer came early and the upload has paused, the answer body was
  // closed early, a failure or cancellation), round_trip or the answer's
  // body does not wait for that read: it may complete afterwards, and
  // nothing touches the body after it (the owner closes it).
  Reader* body = nullptr;
  // Declared body length; -1 when not declared (chunked).
  std::int64_t content_length = 0;
  // The transfer codings begin with "chunked": the body goes out in chunks.
  bool chunked = false;
  // Ask the upstream to close the connection after this exchange.
  bool close = false;
  // The client's Host (empty: the target's host is used).
  std::string host;
  // Raised (on the caller's worker) -> the exchange fails with
  // "context canceled" in every state before the body ends.
  Cancel* cancel = nullptr;
};

}  // namespace ug::upstream
