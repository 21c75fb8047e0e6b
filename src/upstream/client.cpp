#include "upstream/client.hpp"

#include "upstream/exchange.hpp"
#include "upstream/idle_pool.hpp"
#include "upstream/proxy.hpp"

namespace ug::upstream {

namespace {

// A request that can be sent again without harm: no body, and a method
// without side effects or an idempotency key of the client's own.
bool replayable(const Request& r) {
  if (r.body) return false;
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS" || r.method == "TRACE") return true;
  return r.header.has("Idempotency-Key") || r.header.has("X-Idempotency-Key");
}

bool should_retry(const Request& r, FailureClass cls) {
  if (cls == FailureClass::nothing_written) return r.body == nullptr;
  if (!replayable(r)) return false;
  return cls == FailureClass::first_byte;
}

}  // namespace

Client::Client(Settings s) : settings_(std::move(s)), pool_(std::make_shared<Pool>(settings_)) {}

Client::~Client() { pool_->close_idle(); }

std::size_t Client::idle_count() const { return pool_->idle_count(); }

awaitable<std::pair<std::unique_ptr<Response>, Error>> Client::round_trip(Request& req) {
  while (true) {
    if (req.cancel && req.cancel->raised()) co_return std::pair{nullptr, Error::canceled()};
    if (auto refusal = proxy_refusal()) co_return std::pair{nullptr, std::move(*refusal)};
    // An idle connection of this worker needs no task; the rest of the
    // ways to a connection may wait.
    DialResult d;
    d.conn = pool_->take_idle();
    if (!d.conn) d = co_await pool_->obtain(req.cancel);
    if (d.err) co_return std::pair{nullptr, std::move(d.err)};
    // Only a connection that has served before may have gone stale under
    // us; a failure on a fresh one is the upstream's answer.
    const bool was_reused = d.conn->served_before();
    Attempt a = co_await run_attempt(*pool_, std::move(d.conn), req, settings_);
    if (a.resp) co_return std::pair{std::move(a.resp), Error{}};
    if (!was_reused || !should_retry(req, a.cls)) co_return std::pair{nullptr, std::move(a.err)};
  }
}

}  // namespace ug::upstream
