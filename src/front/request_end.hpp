#pragma once
// How a request ended, as the last field of its access-log line names it.
// The connection keeps the first cause it meets (a graceful stop that runs
// out of time overrides whatever came before it).
//
// May touch: nothing (a plain enum and its texts). Used by the connection,
// the access log and, through ResponseWriter::note_end, handlers.
#include <cstdint>
#include <string_view>

namespace ug::front {

enum class RequestEnd : std::uint8_t {
  whole,           // "-": nothing failed, and the whole answer reached the client's socket
  client_gone,     // the client closed or reset its connection, or a write to it failed
  write_timeout,   // the write time-out passed before the answer was out
  read_timeout,    // the read time-out passed before the request body was in
  stall_timeout,   // bytes stopped moving, either way, for longer than -stall-timeout
  upstream_error,  // the upstream failed: no connection, no answer, or a broken one
  drain,           // a graceful stop ran out of time with the request still open
};

constexpr std::string_view request_end_text(RequestEnd e) {
  switch (e) {
    case RequestEnd::whole: return "-";
    case RequestEnd::client_gone: return "client-gone";
    case RequestEnd::write_timeout: return "write-timeout";
    case RequestEnd::read_timeout: return "read-timeout";
    case RequestEnd::stall_timeout: return "stall-timeout";
    case RequestEnd::upstream_error: return "upstream-error";
    case RequestEnd::drain: return "drain";
  }
  return "-";
}

}  // namespace ug::front
