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

  Parts(const UpstreamAddress& a, front::AccessLog* access_log)
      : client(client_settings(a)), forwarder(a.url, client), server(front_settings(access_log), forwarder) {}

  static front::Settings front_settings(front::AccessLog* access_log) {
    front::Settings s;
    s.access_log = access_log;
    return s;
  }
};

Service::Service(const UpstreamAddress& upstream, front::AccessLog* access_log)
    : parts_(std::make_unique<Parts>(upstream, access_log)) {}
Service::~Service() = default;

void Service::serve(asio::io_context& worker, int fd) { parts_->server.serve(worker, fd); }

}  // namespace ug::app
