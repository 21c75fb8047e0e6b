#pragma once
// The accept loop: every worker accepts on the shared listener in its own
// event loop; the main thread waits for the failure that ends serving.
//
// May touch: the workers' loops, the listener and the front server; used by
// start-up only.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/workers.hpp"
#include "core/loop.hpp"
#include "front/server.hpp"

namespace ug::app {

// Back-off after a transient accept failure: 5 ms first, then doubling, at
// most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds prev);

// A delay in its shortest unit form: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

// Takes ownership of one accepted connection (a connected, non-blocking,
// close-on-exec descriptor) and serves it on `worker`, the loop that
// accepted it. `peer` is the client address as accept4 reported it: "@"
// for an unnamed peer, its path, or "@" and its abstract name. Called on
// that loop's thread; must not block.
using ConnectionSink = std::function<void(Loop& worker, int fd, std::string peer)>;

// The client connections served at once, against the limit of
// -max-connections. The accept loop takes a slot before each accept and
// stops accepting while none is free; connections wait in the listen queue
// meanwhile. A connection gives its slot back when it ends (a protocol
// switch when its relay ends), and the first slot freed after a take failed
// tells the accept loop, which accepts again. The count is one atomic word
// shared by every worker: one operation per accept and one per close, and
// none without a limit, when the accept loop asks for no slot and no
// connection reports its end here.
class ConnectionSlots final : public front::ConnectionEnds {
 public:
  explicit ConnectionSlots(std::size_t limit = 0) : limit_(limit) {}
  // 0: no limit.
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(); }
  bool full() const { return limit_ != 0 && used_.load() >= limit_; }

  // Takes a slot; false (nothing taken) when every one is in use.
  bool take();
  // Gives a slot back; calls the room hook when someone is waiting for
  // room (a take failed, or wait_for_room found none) and has not been told.
  void give();
  void connection_ended() override { give(); }

  // For one that is about to wait for room: marks the wish, then looks.
  // True when every slot is in use (the next give calls the room hook);
  // false when there is room already.
  bool wait_for_room() {
    wanted_.store(true);
    return full();
  }

  // What give() calls when room is made for a waiter (the serve loop,
  // while it runs; nothing when empty). Never called with a lock held that
  // the hook takes.
  void set_room_hook(std::function<void()> hook);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  // Someone waits for room and no give has told the hook since. Written by
  // the waiter before it looks at the count, and read by the giver after it
  // has counted down (both sequentially consistent): either the waiter sees
  // the room or the giver sees the wish.
  std::atomic<bool> wanted_{false};
  std::mutex hook_mu_;  // the hook is changed and called under it
  std::function<void()> room_;
};

// Accepts connections on the non-blocking listener for as long as accepting
// works. Every worker of the pool waits for the listener in its own loop
// (one worker woken per arrival) and takes what is waiting, a batch per
// turn, handing each connection to sink on that worker. Aborted connections
// are skipped. A transient failure (EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT)
// is logged and pauses accepting for the whole process for the back-off
// delay, which a success resets. Blocks the calling thread until a worker
// meets any other failure, then takes the listener out of every loop and
// returns that failure's text: "accept unix <path>: accept4: <reason>". A
// stop requested through `stop` (tests) ends it the same way with an empty
// text. With `slots` that have a limit, a connection is accepted only with
// a slot taken for it (the sink's connection gives it back when it ends),
// and accepting pauses while every slot is in use.
std::string serve_loop(int listen_fd, std::string_view path, WorkerPool& workers,
                       const ConnectionSink& sink, std::stop_token stop = {},
                       ConnectionSlots* slots = nullptr);

}  // namespace ug::app
