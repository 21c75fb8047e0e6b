#pragma once
// The HTTP/1.x server that runs on every accepted Unix-domain connection.
//
// May touch: its connections and the workers' loops they run on; the handler it
// is given answers the requests. Used by the service, the serve loop and the
// component tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/io.hpp"
#include "core/loop.hpp"
#include "core/net_error.hpp"
#include "front/handler.hpp"
#include "front/settings.hpp"

namespace ug::front {

// Unix socket names as accept reports them (core/net_error.hpp).
using ug::kUnixNameBuffer;
using ug::unix_name_text;

// What learns of the end of every connection that the serve loop handed
// over (the accept loop's connection limit). Called on the connection's
// worker, once per connection, from any worker.
class ConnectionEnds {
 public:
  virtual void connection_ended() = 0;

 protected:
  ~ConnectionEnds() = default;
};

class Connection;

// The connections one server runs on one thread, for the drain to find them.
// Only that thread touches it (and whoever destroys a loop after its thread
// ended).
struct ConnectionList {
  Connection* head = nullptr;
  std::thread::id owner;
};

class Server {
 public:
  // The handler must outlive the server; the server must outlive every
  // connection it serves.
  Server(Settings settings, Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the accepted, connected, non-blocking socket descriptor (accept4
  // with SOCK_NONBLOCK) to `worker` and serves it there until it is closed
  // or taken over. Callable from any thread (the work is posted onto the
  // worker). Takes ownership of fd: it is closed on every path, also when
  // registering it fails.
  // `peer`: the client address as accept reported it (unix_name_text);
  // when empty it is asked of the socket.
  void serve(Loop& worker, int fd, std::string peer = {});

  // The same, called on `loop`'s own thread (the worker that accepted fd):
  // the connection's task starts in this turn, with no hand-off.
  void serve_here(Loop& loop, int fd, std::string peer = {});

  // Serves the descriptor on `loop`, the loop this task runs on: the task
  // owns the connection, waits with it while it idles between requests, and
  // ends when the connection is closed or taken over. Never throws.
  // `counted`: the connection was counted in loop.clients() when it was
  // handed over (serve, serve_here), and is uncounted when it ends.
  awaitable<void> serve_connection(Loop& loop, int fd, bool counted = false, std::string peer = {});

  // Connections open right now, idle ones included (for leak checks in tests).
  std::size_t live_connections() const { return live_.load(std::memory_order_relaxed); }

  // Bookkeeping of the connections themselves.
  void connection_started() { live_.fetch_add(1, std::memory_order_relaxed); }
  void connection_ended() {
    live_.fetch_sub(1, std::memory_order_relaxed);
    if (draining()) {
      std::lock_guard lk(drain_mu_);
      drain_cv_.notify_all();
    }
  }
  // A connection handed over by serve or serve_here (counted in its loop's
  // clients()) has ended, or never started.
  void handed_connection_ended(Loop& loop) {
    loop.clients().fetch_sub(1, std::memory_order_relaxed);
    if (settings_.connection_ends != nullptr) settings_.connection_ends->connection_ended();
  }

  const Settings& settings() const { return settings_; }
  Handler& handler() const { return handler_; }

  // --- graceful stop: the drain -------------------------------------------
  // The process stops, giving open requests time to finish: from now on no
  // connection is kept for another request. Callable from any thread, before
  // drain_here() runs on each worker; connections that start later know it
  // from the beginning.
  void begin_drain() { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  // On a worker's thread: every connection served there finishes the
  // request it has (a connection that has not had its first request yet
  // waits for it), answers it with "Connection: close" and ends; one idle
  // between requests ends at once.
  void drain_here();
  // On a worker's thread: the drain's time is over, every connection
  // served there is cut where it stands, protocol switches included
  // (Connection::cut_by_drain).
  void cut_here();
  // cut_here() has run (on some worker): a connection that begins now, one
  // handed to a worker before the cut, is cut as it begins.
  bool cut() const { return cut_.load(std::memory_order_relaxed); }

  // Waits, on a thread that serves nothing, until done() holds, looking again
  // whenever a connection ends during the drain (and every 10 ms), but not
  // beyond `until`. Returns done().
  bool wait_drained(const std::function<bool()>& done, std::chrono::steady_clock::time_point until);

  // The list of the connections this server runs on the calling thread.
  ConnectionList& connections_here();

 private:
  Settings settings_;
  Handler& handler_;
  std::atomic<std::size_t> live_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> cut_{false};
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  // One list per thread that ran a connection; made once per thread, under
  // the lock, and kept as long as the server.
  const std::uint64_t id_;
  std::mutex lists_mu_;
  std::vector<std::unique_ptr<ConnectionList>> lists_;
};

}  // namespace ug::front
