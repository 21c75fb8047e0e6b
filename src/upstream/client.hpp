#pragma once
// The upstream client: one per process, shared by every worker.
//
// round_trip() performs one HTTP/1.1 exchange with the upstream over a pooled
// or freshly dialled TCP connection, retrying silently where that is safe,
// and returns the answer (with a streaming body) or an error whose text is
// the one the log line shows ("dial tcp 127.0.0.1:8080: connect: connection
// refused", "context canceled", "EOF", ...).
//
// May use: core, http and the rest of upstream (the pool, the exchange, the
// proxy check). The face of the module: the forwarder and the service use
// this header (with request.hpp and response.hpp), and nothing else of
// upstream.
#include <cstddef>
#include <memory>
#include <utility>

#include "core/error.hpp"
#include "core/io.hpp"
#include "upstream/request.hpp"
#include "upstream/response.hpp"
#include "upstream/settings.hpp"

namespace ug::upstream {

// Begins several error texts of the client, followed by ": ".
inline constexpr std::string_view kClientPrefix = "udsgate upstream";

class Pool;

class Client {
 public:
  explicit Client(Settings s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Callable concurrently from tasks on any worker's event loop; the
  // exchange runs on the caller's worker. The request must stay unchanged
  // and alive while the exchange runs (see Request::body for its body).
  awaitable<std::pair<std::unique_ptr<Response>, Error>> round_trip(Request& req);

  const Settings& settings() const { return settings_; }
  // Idle connections in the pool now (for tests and diagnostics).
  std::size_t idle_count() const;

 private:
  Settings settings_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ug::upstream
