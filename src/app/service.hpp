#pragma once
// What serves the accepted connections: the front server with the forwarder
// as its only handler, towards the upstream chosen at start-up.
//
// May touch: the front server, the forwarder and the upstream client it builds;
// used by start-up and the serve loop.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/loop.hpp"

#include "app/upstream_address.hpp"
#include "app/workers.hpp"
#include "front/settings.hpp"

namespace ug::app {

// What the command line chooses for the service; the defaults are those of
// a run without options.
struct ServiceSettings {
  // The four time-outs (zero: no limit), and the access log (none when
  // null), which must outlive the service.
  front::Settings front;
  std::size_t upstream_idle = 2;   // idle upstream connections kept per destination
  // The header that tells the upstream who connected (-peer-header); none
  // when empty.
  std::string peer_header;
  // Who may connect (-allow-uid, -allow-gid); anyone when both are empty.
  std::vector<std::uint32_t> allow_uids;
  std::vector<std::uint32_t> allow_gids;
  // Longest wait of answer bytes in the buffers; zero: only event streams
  // are flushed at once. (The stall limit, front.stall_timeout, also
  // bounds the pauses of the upstream.)
  std::chrono::milliseconds flush_interval{0};
};

class Service {
 public:
  explicit Service(const UpstreamAddress& upstream, const ServiceSettings& settings = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes ownership of a connection that `worker` accepted and serves it
  // there, with `peer` the client address accept reported. Called on that
  // worker's thread; never blocks.
  void serve(Loop& worker, int fd, std::string peer);
  // The same for a connection accepted elsewhere: posted to `worker`,
  // callable from any thread.
  void hand(Loop& worker, int fd, std::string peer);

  // The graceful stop, once nothing accepts any more: from now on no
  // connection is kept for another request, and those idle between requests
  // end at once. Call before the connections still queued on a listener are
  // handed over, so that they are served the same way.
  void begin_drain();
  // Lets every connection of the workers finish its request, waiting for at
  // most `time`; then cuts the ones left (protocol switches included) and
  // waits a moment for them to end. True when all ended within the time.
  bool drain(WorkerPool& workers, std::chrono::milliseconds time);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ug::app
