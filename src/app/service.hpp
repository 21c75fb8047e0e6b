#pragma once
// What serves the accepted connections: the front server with the forwarder
// as its only handler, towards the upstream chosen at start-up.
#include <memory>

#include "core/loop.hpp"

#include "app/upstream_address.hpp"

namespace ug::app {

class Service {
 public:
  explicit Service(const UpstreamAddress& upstream);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes ownership of an accepted connection and serves it on worker.
  // Called on the accepting thread; never blocks.
  void serve(Loop& worker, int fd);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace ug::app
