#include "app/service.hpp"

#include "forward/forwarder.hpp"
#include "front/server.hpp"
#include "upstream/client.hpp"

namespace ug::app {

namespace {

upstream::Settings client_settings(const UpstreamAddress& a) {
  upstream::Settings s;
  s.host = a.dial_host.empty() ? a.host : a.dial_host;
  s.port = a.port;
  return s;
}

}  // namespace

// The process-wide pieces, built once and read by every worker: one upstream
// client with its idle pool, the forwarder as the only handler, and the
// front server with its default time-outs (read 2 s, head 20 s, write 3 s,
// idle 30 s).
struct Service::Parts {
  upstream::Client client;
  forward::Forwarder forwarder;
  front::Server server;

  explicit Parts(const UpstreamAddress& a)
      : client(client_settings(a)), forwarder(a.url, client), server(front::Settings{}, forwarder) {}
};

Service::Service(const UpstreamAddress& upstream) : parts_(std::make_unique<Parts>(upstream)) {}
Service::~Service() = default;

void Service::serve(Loop& worker, int fd) { parts_->server.serve(worker, fd); }

}  // namespace ug::app
