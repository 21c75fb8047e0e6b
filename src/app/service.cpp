#include "app/service.hpp"

#include <unistd.h>

namespace ug::app {

// Until the front server is linked in, a connection is accepted and closed.
struct Service::Parts {};

Service::Service(const UpstreamAddress&) : parts_(std::make_unique<Parts>()) {}
Service::~Service() = default;

void Service::serve(asio::io_context&, int fd) { ::close(fd); }

}  // namespace ug::app
