#pragma once
// The upstream answer as the upstream client returns it.
//
// May use: core and http (plain data). Read by the forwarder.
#include <cstdint>
#include <memory>
#include <string>

#include "core/io.hpp"
#include "http/header_map.hpp"

namespace ug::upstream {

struct Response {
  int status = 0;
  // What follows the protocol on the status line: "200 OK".
  std::string status_text;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  http::HeaderMap header;
  // Never null. Reading to its end returns the connection to the idle pool
  // before that read returns; close() before the end closes the connection
  // (never drained). For a protocol switch (101 with Connection: Upgrade)
  // it also is a ug::Writer: a two-way stream owned by the caller.
  std::unique_ptr<Reader> body;
  // Declared trailer names (no values) until the body ends; then the
  // trailer fields that arrived. Empty: no trailer announced.
  http::HeaderMap trailer;
  // Declared body length; -1 when not declared (chunked, until close, or
  // decoded gzip).
  std::int64_t content_length = -1;
  bool chunked = false;
  // The answer asked for the connection to close (or its body runs to it).
  bool close = false;
  // The body was gzip and is delivered decoded; Content-Encoding and
  // Content-Length were removed from the header map.
  bool uncompressed = false;

  // Back to the state of a new answer, keeping the header maps' storage.
  void reset();
};

// An answer object from the worker's spares (a new one when there is
// none), and giving one back once its body is closed: a worker's steady
// stream of answers then allocates no header storage.
std::unique_ptr<Response> new_response();
void recycle(std::unique_ptr<Response> r);

}  // namespace ug::upstream
