#include "front/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "front/connection.hpp"

namespace ug::front {

namespace {
// Tells servers apart that follow each other at one address.
std::atomic<std::uint64_t> next_server_id{1};
// The list the calling thread last used, and of which server.
struct ThreadList {
  std::uint64_t server = 0;
  ConnectionList* list = nullptr;
};
thread_local ThreadList this_thread_list;

// The root of a connection handed over by serve or serve_here: the
// connection lives in this frame, a dense slot of its worker's spares (as
// does the frame of its run()), apart from the memory of its requests.
LongRootTask serve_root(Server* srv, Loop* loop, int fd, std::string peer) {
  Connection c(*srv, *loop, fd, true, std::move(peer));
  if (c.ok()) co_await c.run();
}
}  // namespace

Server::Server(Settings settings, Handler& handler)
    : settings_(settings), handler_(handler), id_(next_server_id.fetch_add(1, std::memory_order_relaxed)) {}

ConnectionList& Server::connections_here() {
  ThreadList& t = this_thread_list;
  if (t.server == id_) return *t.list;
  std::lock_guard lk(lists_mu_);
  const auto me = std::this_thread::get_id();
  ConnectionList* found = nullptr;
  for (auto& l : lists_)
    if (l->owner == me) found = l.get();
  if (found == nullptr) {
    lists_.push_back(std::make_unique<ConnectionList>());
    found = lists_.back().get();
    found->owner = me;
  }
  t = {id_, found};
  return *found;
}

bool Server::wait_drained(const std::function<bool()>& done, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(drain_mu_);
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return done();
    // What done() looks at may change a moment after the wake-up (a
    // worker's count of its clients drops after the connection has told
    // its end): looked at again now and then.
    drain_cv_.wait_until(lk, std::min(until, now + std::chrono::milliseconds(10)));
  }
  return true;
}

void Server::drain_here() {
  for (Connection* c = connections_here().head; c != nullptr; c = c->next_here()) c->drain();
}

void Server::cut_here() {
  cut_.store(true, std::memory_order_relaxed);
  for (Connection* c = connections_here().head; c != nullptr; c = c->next_here()) c->cut_by_drain();
}

void Server::serve(Loop& worker, int fd, std::string peer) {
  // Counted at once, so that accepts made before the worker takes it up
  // already see it there.
  worker.clients().fetch_add(1, std::memory_order_relaxed);
  worker.post([this, &worker, fd, peer = std::move(peer)]() mutable {
    worker.spawn(serve_root(this, &worker, fd, std::move(peer)));
  });
}

void Server::serve_here(Loop& loop, int fd, std::string peer) {
  loop.clients().fetch_add(1, std::memory_order_relaxed);
  try {
    loop.spawn(serve_root(this, &loop, fd, std::move(peer)));
  } catch (...) {
    // No memory for the task: it never started, so the descriptor is still ours.
    ::close(fd);
    handed_connection_ended(loop);
  }
}

awaitable<void> Server::serve_connection(Loop& loop, int fd, bool counted, std::string peer) {
  // Made here, on its worker: its slot is that worker's.
  const std::unique_ptr<Connection> c(new Connection(*this, loop, fd, counted, std::move(peer)));
  if (!c->ok()) co_return;
  co_await c->run();
}

}  // namespace ug::front
