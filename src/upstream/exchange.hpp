#pragma once
// The exchanges of one request, each attempt on one connection in stages:
// the request written (beside the reading), the final answer head read
// (interim answers included), the answer's body chosen and handed over, and
// the connection released to the pool. What a failed attempt means is a
// pure function of the facts it left (failure_outcome), so the retry rules
// read one verdict.
//
// May use: core, http, and the rest of upstream (conn, idle_pool, message,
// gzip_body, the proxy check). Used by the client (client.cpp) alone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/error.hpp"
#include "core/io.hpp"
#include "upstream/conn.hpp"
#include "upstream/idle_pool.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

// What a failed attempt means for the retry rules.
enum class FailureClass {
  other,            // never retried
  nothing_written,  // the connection was lost before any request byte left
  first_byte,       // reading the first byte of the answer failed
};

struct Attempt {
  std::unique_ptr<Response> resp;  // set on success
  Error err;
  FailureClass cls = FailureClass::other;
};

// Where the writing of the request stands. It runs beside the reading of
// the answer, and ends in one of the last three states.
enum class Writing : std::uint8_t {
  sending,       // head, body bytes or chunk framing on their way to the socket
  reading_body,  // inside a read of the request body: may wait long (a paused upload)
  abandoned,     // given up by the reading while it ran: the caller, its request and
                 // its body may be gone, so the writing touches none of them again
  sent,          // over: every byte left
  failed,        // over: a write to the socket failed
  body_failed,   // over: reading the request body failed (or it was short)
};

// The facts a failed attempt leaves, once its writing has been let go.
struct FailureFacts {
  Error read_err;          // how reading the answer head failed
  bool canceled = false;   // the request's cancel signal was raised
  bool head_too_large = false;
  bool answer_untouched = false;   // no byte of the answer had arrived
  bool request_untouched = false;  // no byte of this request had left
  Writing writing = Writing::sending;
  Error write_err;              // set when the writing failed
  bool write_refused = false;   // a write failed on the socket itself
  std::size_t max_head_bytes = 0;
};

// The error the caller sees and whether a retry may be tried.
Attempt failure_outcome(const FailureFacts& f);

// The answer (with its body), or the error the caller sees.
using RoundTrip = std::pair<std::unique_ptr<Response>, Error>;

// Runs the request on a connection of the pool (an idle one of the caller's
// worker, or one obtain() finds or dials), and again on another one where
// the retry rules allow it: only after a failure on a connection that had
// served before, for a request that nothing was written of and that has no
// body, or for a replayable one whose answer's first byte failed. On
// success the connection has been returned, closed, handed over with the
// answer, or is held by the answer's body until it ends.
awaitable<RoundTrip> run_exchange(Pool& pool, Request& r, const Settings& s);

}  // namespace ug::upstream
