#include "app/service.hpp"

#include <algorithm>

#include "forward/forwarder.hpp"
#include "front/peer.hpp"
#include "front/server.hpp"
#include "upstream/client.hpp"

namespace ug::app {

namespace {

upstream::Settings client_settings(const UpstreamAddress& a, const ServiceSettings& c) {
  upstream::Settings s;
  s.host = a.dial_host.empty() ? a.host : a.dial_host;
  s.port = a.port;
  s.max_idle_per_host = c.upstream_idle;
  s.max_idle_total = std::max<std::size_t>(100, c.upstream_idle);
  s.stall_timeout = c.front.stall_timeout;
  return s;
}

// The front server's settings with the fence (which the parts own) and the
// credentials read whenever the header or a list needs them.
front::Settings front_settings(const ServiceSettings& c, front::PeerFence& fence) {
  front::Settings s = c.front;
  s.fence = fence.active() ? &fence : nullptr;
  s.peer_credentials = s.peer_credentials || fence.active() || !c.peer_header.empty();
  return s;
}

}  // namespace

// The process-wide pieces, built once and read by every worker: one upstream
// client with its idle pool, the forwarder as the only handler, and the
// front server with the time-outs of the command line (by default read 2 s,
// head 20 s, write 3 s, idle 30 s) and the fence of the allow lists.
struct Service::Parts {
  upstream::Client client;
  forward::Forwarder forwarder;
  front::PeerFence fence;
  front::Server server;

  Parts(const UpstreamAddress& a, const ServiceSettings& c)
      : client(client_settings(a, c)),
        forwarder(a.url, client, c.peer_header, c.flush_interval),
        fence(c.allow_uids, c.allow_gids), server(front_settings(c, fence), forwarder) {}
};

Service::Service(const UpstreamAddress& upstream, const ServiceSettings& settings)
    : parts_(std::make_unique<Parts>(upstream, settings)) {}
Service::~Service() = default;

void Service::serve(Loop& worker, int fd, std::string peer) {
  parts_->server.serve_here(worker, fd, std::move(peer));
}
void Service::hand(Loop& worker, int fd, std::string peer) {
  parts_->server.serve(worker, fd, std::move(peer));
}

void Service::begin_drain() { parts_->server.begin_drain(); }

bool Service::drain(WorkerPool& workers, std::chrono::milliseconds time) {
  // The time a cut connection gets to end, so that its request still leaves
  // its access-log line; the cut itself is at the end of `time`.
  constexpr auto kCutGrace = std::chrono::milliseconds(250);
  front::Server& server = parts_->server;
  const auto until = std::chrono::steady_clock::now() + time;
  server.begin_drain();
  for (std::size_t i = 0; i < workers.size(); ++i) workers.at(i).post([&server] { server.drain_here(); });
  // Every connection counts from its hand-over on, also one posted to a
  // worker that has not begun it yet.
  auto all_ended = [&workers] {
    for (std::size_t i = 0; i < workers.size(); ++i)
      if (workers.at(i).clients().load(std::memory_order_relaxed) != 0) return false;
    return true;
  };
  if (server.wait_drained(all_ended, until)) return true;
  for (std::size_t i = 0; i < workers.size(); ++i) workers.at(i).post([&server] { server.cut_here(); });
  (void)server.wait_drained(all_ended, std::chrono::steady_clock::now() + kCutGrace);
  return false;
}

}  // namespace ug::app
