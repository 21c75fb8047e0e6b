#include "upstream/client.hpp"

#include "upstream/exchange.hpp"
#include "upstream/idle_pool.hpp"

namespace ug::upstream {

Client::Client(Settings s) : settings_(std::move(s)), pool_(std::make_shared<Pool>(settings_)) {}

Client::~Client() { pool_->close_idle(); }

std::size_t Client::idle_count() const { return pool_->idle_count(); }

awaitable<std::pair<std::unique_ptr<Response>, Error>> Client::round_trip(Request& req) {
  return run_exchange(*pool_, req, settings_);
}

}  // namespace ug::upstream
