#pragma once
// After the upstream answered 101: check the protocol, take the client
// connection over, send it the 101 answer, then relay raw bytes both ways
// until either side ends.
//
// May touch: the client connection it takes over and the upstream connection
// the answer hands it, both on this worker's loop. Used by the forwarder only.
#include <string>

#include "core/io.hpp"
#include "front/response_writer.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"

namespace ug::forward {

// The 101 head for the client, built from the upstream's answer: its
// version and reason, the framing lines of an answer without body, and the
// upstream's headers in name order.
std::string switch_answer_head(const upstream::Response& res, const std::string& method);

// Runs the whole switch; returns when the relay has ended or a check
// failed (which gets the 502 of a failed exchange). The upstream stream is
// closed on every path.
awaitable<void> relay_switch(front::ResponseWriter& w, const upstream::Request& out,
                             upstream::Response& res);

}  // namespace ug::forward
