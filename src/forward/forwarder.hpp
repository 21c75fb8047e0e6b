#pragma once
// The front server's only handler: every request is rewritten for the
// upstream, sent through the shared upstream client, and its answer relayed
// back (streamed body, trailers, or a raw two-way relay after a protocol
// switch).
//
// May touch: the request it is handed, the upstream client and the response
// writer, through rewrite, body relay and switch relay; the worker's spares
// (the outgoing request object). Used by the service (and its tests and
// benches).
#include <chrono>

#include "core/error.hpp"
#include "core/io.hpp"
#include "forward/rewrite.hpp"
#include "front/handler.hpp"
#include "http/url.hpp"
#include "upstream/client.hpp"

namespace ug::forward {

class Forwarder : public front::Handler {
 public:
  // upstream: the absolute address every request is sent to (scheme, host
  // with port, optional base path and query). The client must outlive the
  // forwarder. Nothing changes after construction, so one forwarder serves
  // every worker without locking.
  // peer_header: the header that carries the client's credentials to the
  // upstream (set_peer_header); none when empty. flush_interval: answer
  // bytes wait at most this long in the buffers (zero: only event streams
  // are flushed, piece by piece).
  Forwarder(const http::Url& upstream, upstream::Client& client, std::string peer_header = {},
            std::chrono::milliseconds flush_interval = {});

  awaitable<void> serve(front::ResponseWriter& w, front::IncomingRequest& req) override;

  // The outgoing request for an incoming one, with every header and target
  // rule applied, bound to `cancel`. Takes the incoming header map over
  // (`in.header` is left empty); the caller may swap it back afterwards.
  upstream::Request outgoing_request(front::IncomingRequest& in, Cancel& cancel) const;
  // The same, built in `out` (a request fresh or as the last one left it),
  // so nothing is moved from a temporary.
  void fill_outgoing_request(upstream::Request& out, front::IncomingRequest& in, Cancel& cancel) const;

 private:
  UpstreamBase base_;
  upstream::Client& client_;
  std::string peer_header_;  // canonical form; empty: none
  std::chrono::milliseconds flush_interval_;
};

// The answer to a request whose exchange failed: one log line
// "http: proxy error: <text>" and status 502 with an empty body.
void proxy_error(front::ResponseWriter& w, const Error& err);

}  // namespace ug::forward
