#pragma once
// One attempt of an exchange on one connection: the request written and the
// answer read concurrently, the reuse decision, and the answer's body stream.
#include <memory>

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

// Runs the request on the connection (which lives on the caller's worker).
// On success the connection has been returned, closed, handed over with the
// answer, or is held by the answer's body until it ends.
awaitable<Attempt> run_attempt(Pool& pool, Rc<Conn> c, Request& r,
                               const Settings& s);

}  // namespace ug::upstream
