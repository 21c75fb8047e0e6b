#pragma once
// The one seam between the front server and whatever answers requests.
//
// May touch: nothing itself (an interface). The connection calls it once
// per accepted request; forward/ implements it.
#include "core/io.hpp"
#include "front/request.hpp"
#include "front/response_writer.hpp"

namespace ug::front {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the connection's worker once per request (never for
  // "OPTIONS *"). The next request on the connection is read only after this
  // returns and the answer is finished. Ending by ResponseWriter::abort() is
  // quiet; ending by any other exception is logged as a handler failure and
  // closes the connection.
  virtual awaitable<void> serve(ResponseWriter& w, IncomingRequest& req) = 0;
};

}  // namespace ug::front
