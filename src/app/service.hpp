#pragma once
// What serves the accepted connections: the front server with the forwarder
// as its only handler, towards the upstream chosen at start-up.
#include <memory>

#include <asio/io_context.hpp>

#include "app/upstream_address.hpp"

namespace ug::front {
class AccessLog;
}

namespace ug::app {

class Service {
 public:
  // access_log, when not null, gets a line per finished request and must
  // outlive the service.
  explicit Service(const UpstreamAddress& upstream, front::AccessLog* access_log = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes ownership of an accepted connection and serves it on worker.
  // Called on the accepting thread; never blocks.
  void serve(asio::io_context& worker, int fd);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ug::app
