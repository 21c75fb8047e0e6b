#pragma once
// Streaming an upstream answer body to the client: one 32768-byte buffer per
// answer (none for a short body of known length, which is read into the
// response writer's own buffer), immediate flushing for event streams,
// trailers passed on at the end.
//
// May touch: the client's response writer and the upstream answer body it is
// given, core's splice, cancel and waker; its own copy buffers from the
// worker's spares. Used by the forwarder and the protocol switch.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/io.hpp"
#include "front/response_writer.hpp"
#include "http/header_map.hpp"

namespace ug::forward {

inline constexpr std::size_t kCopyBufferSize = 32768;

// An event stream is flushed piece by piece; only the exact media type
// counts, without parameters.
bool wants_immediate_flush(const http::HeaderMap& answer_header);

// Copies src to w until src ends; with immediate set, the head leaves at once
// and every piece is flushed as soon as it is written; otherwise, with a
// flush interval, the head and every piece are flushed at most that long
// after they were read. Read errors other than cancellation are logged.
// length: the body's whole length when known (-1: not known); a body that
// fits into the writer's response buffer is read straight into it.
// Returns the first read or write failure.
awaitable<Error> copy_body(front::ResponseWriter& w, Reader& src, bool immediate,
                           std::chrono::milliseconds flush_interval = {}, std::int64_t length = -1);

// Adds the trailers that arrived to the client answer's header map: under
// their own names when they are exactly the announced ones, else all of them
// under the "Trailer:" pass-on prefix.
void pass_trailers(http::HeaderMap& client, const http::HeaderMap& trailer, std::size_t announced);

}  // namespace ug::forward
