// The idle pool: the one piece of mutable state that all workers share.
//
// Who may touch what
// - `mu_` guards the idle list, the waiting queue, every waiter's state and
//   every connection's `where` / `idle_gen` / `idle_since`. It is never held
//   across a co_await, and nothing slow runs under it.
// - A connection's socket, buffers and timers are touched only on its home
//   worker's thread (one home per socket), with one exception below.
//
// One home per socket: the exchange runs on the requesting worker, because
// everything it talks to (the request's cancellation signal, the request body,
// the caller reading the answer body) lives there. So a connection moves to
// the taker. A take on the same worker moves nothing. A take from another
// worker cancels the idle timer and releases the descriptor from the old
// home's reactor itself, then adopts the same descriptor on its own: the
// reactor and its timer queue take their own locks, and while the pool holds
// a connection nothing on the old home touches its socket or timer objects
// (the idle callbacks only test the generation, see below). The taker never
// waits for the old home. (Measured on loopback, alternating two workers:
// waiting for the old home to release the descriptor cost about 10-15% more
// per exchange; running the exchange on the home worker instead would cost a
// thread hop on every body read.)

// Races this closes
// - Idle watch firing while a taker removes the connection: both decide under
//   `mu_`; removing bumps `idle_gen`, and a watch event whose generation is
//   stale never touches the connection. The taker owns it from then on.
// - A taker on another worker moving the socket while the home thread is
//   inside an idle callback: callbacks never touch the socket of a
//   connection whose generation moved on; their aborted completions hold the
//   connection alive, not its old socket object. The idle watch is armed
//   under `mu_` before the connection is listed, so no taker can see a
//   listed connection whose watch is still being set up.
// - A connection handed to a waiter that has just given up: the waiter's
//   state changes only under `mu_`; a waiter that gives up after being served
//   returns the unused connection to the pool.
// - A late dial: the dial result is offered under `mu_` to its waiter only
//   while it still waits; otherwise the new connection goes back through put.
// - Dead connections: an idle connection whose peer has closed or sent bytes
//   is dropped by its watch; a take also peeks at the socket, so one whose
//   end has arrived but not yet been noticed is never handed out.
#include "upstream/idle_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/quote.hpp"

namespace ug::upstream {

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& e) : ex(e), wake(e, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer wake;  // cancelled (on ex) to wake the waiting request
  // Guarded by the pool's mutex.
  enum class State { pending, served, gave_up } state = State::pending;
  std::shared_ptr<Conn> conn;  // a returned or dialled connection for it
  Error err;                   // its own dial failed
};

namespace {

void post_close(const std::shared_ptr<Conn>& c, const char* reason) {
  asio::post(c->home(), [c, reason] { c->close(reason); });
}

// Wakes a waiter from any thread.
template <class W>
void notify(const std::shared_ptr<W>& w) {
  asio::post(w->ex, [w] { w->wake.cancel(); });
}

enum class Peek { alive, ended, bytes };

// A look at an idle socket without consuming: has the peer closed it, or sent
// something, since it went idle?
Peek peek_idle(int fd, std::string& got) {
  static thread_local char buf[BufferedReader::kSize];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    got.assign(buf, static_cast<std::size_t>(n));
    return Peek::bytes;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::alive;
  return Peek::ended;
}

}  // namespace

bool is_timeout_notice(std::string_view b) {
  return b.size() >= 12 && b.substr(0, 7) == "HTTP/1." && b.substr(8, 4) == " 408";
}

void log_unsolicited(std::string_view bytes, std::string_view err) {
  std::string msg = "Unsolicited response received on idle HTTP channel starting with ";
  append_quoted(msg, bytes.substr(0, BufferedReader::kSize));
  msg.append("; err=").append(err);
  log_line(msg);
}

std::size_t Pool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void Pool::close_idle() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(idle_);
    for (auto& c : all) {
      c->where = Conn::Where::gone;
      ++c->idle_gen;
    }
  }
  for (auto& c : all) post_close(c, "client closed");
}

awaitable<std::shared_ptr<Conn>> Pool::take_idle(const asio::any_io_executor& ex) {
  while (true) {
    std::shared_ptr<Conn> c;
    std::vector<std::shared_ptr<Conn>> stale;
    {
      std::lock_guard lk(mu_);
      auto now = std::chrono::system_clock::now();
      while (!idle_.empty()) {
        auto x = std::move(idle_.back());
        idle_.pop_back();
        ++x->idle_gen;
        // Wall-clock age, so a machine that slept past the time-out does not
        // hand out a connection the upstream has long forgotten.
        if (now - x->idle_since > s_.idle_conn_timeout) {
          x->where = Conn::Where::gone;
          stale.push_back(std::move(x));
          continue;
        }
        x->where = Conn::Where::active;
        c = std::move(x);
        break;
      }
    }
    for (auto& x : stale) post_close(x, "idle too long");
    if (!c) co_return nullptr;

    std::string got;
    switch (peek_idle(c->fd(), got)) {
      case Peek::alive:
        break;
      case Peek::ended:
        post_close(c, "server closed idle connection");
        continue;
      case Peek::bytes:
        if (!is_timeout_notice(got)) log_unsolicited(got, "<nil>");
        post_close(c, "unsolicited response");
        continue;
    }

    if (c->is_home(ex)) {
      c->stop_idle_watch();
      co_return c;
    }
    // From another worker: moved here at once, without the old home's help.
    c->detach();
    c->attach(ex);
    if (c->broken()) continue;
    co_return c;
  }
}

void Pool::put(std::shared_ptr<Conn> c) {
  if (c->broken() || c->peer_finished) {
    c->close("not reusable");
    return;
  }
  if (c->in.buffered() > 0) {
    // Bytes beyond the answer: the upstream is talking out of turn.
    std::string_view extra = c->in.buffered_bytes();
    if (!is_timeout_notice(extra)) log_unsolicited(extra, "<nil>");
    c->close("unsolicited response");
    return;
  }
  std::shared_ptr<Waiter> w;
  std::shared_ptr<Conn> evicted;
  bool keep = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    c->reused = true;
    while (!waiters_.empty()) {
      auto x = std::move(waiters_.front());
      waiters_.pop_front();
      if (x->state != Waiter::State::pending) continue;
      if (!c->is_home(x->ex)) c->detach();
      x->conn = c;
      x->state = Waiter::State::served;
      w = std::move(x);
      break;
    }
    if (!w && idle_.size() < s_.max_idle_per_host) {
      keep = true;
      c->where = Conn::Where::idle;
      gen = ++c->idle_gen;
      c->idle_since = std::chrono::system_clock::now();
      // Armed before the connection is visible to takers on other workers,
      // who may move its socket away as soon as it is listed.
      c->watch_idle(s_.idle_conn_timeout, [wp = weak_from_this(), cw = std::weak_ptr<Conn>(c), gen](bool readable) {
        auto p = wp.lock();
        auto cc = cw.lock();
        if (p && cc) p->on_idle_event(cc, gen, readable);
      });
      idle_.push_back(c);
      if (idle_.size() > s_.max_idle_total) {
        evicted = std::move(idle_.front());
        idle_.erase(idle_.begin());
        evicted->where = Conn::Where::gone;
        ++evicted->idle_gen;
      }
    }
  }
  if (w) {
    notify(w);
    return;
  }
  if (evicted) post_close(evicted, "too many idle connections");
  if (!keep) c->discard("too many idle connections");
}

void Pool::on_idle_event(const std::shared_ptr<Conn>& c, std::uint64_t gen, bool readable) {
  {
    std::lock_guard lk(mu_);
    if (c->where != Conn::Where::idle || c->idle_gen != gen) return;
    idle_.erase(std::remove(idle_.begin(), idle_.end(), c), idle_.end());
    c->where = Conn::Where::gone;
    ++c->idle_gen;
  }
  if (!readable) {
    c->close("idle timeout");
    return;
  }
  static thread_local char buf[BufferedReader::kSize];
  ssize_t n = ::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (!is_timeout_notice(got)) log_unsolicited(got, "<nil>");
  }
  // End of stream or a failed read before any byte: dropped silently.
  c->close("idle connection ended");
}

awaitable<void> Pool::dial_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> w,
                               std::shared_ptr<Cancel> dial_cancel, Cancel::Subscription link) {
  DialResult r = co_await dial(pool->s_, dial_cancel.get());
  link.reset();
  bool delivered = false;
  {
    std::lock_guard lk(pool->mu_);
    if (w->state == Waiter::State::pending) {
      w->state = Waiter::State::served;
      w->conn = r.conn;
      w->err = r.err;
      delivered = true;
    }
  }
  if (delivered) {
    w->wake.cancel();
  } else if (r.conn) {
    // Its request was served by a returned connection or gave up: the new
    // connection is offered to the pool like a returned one.
    pool->put(std::move(r.conn));
  }
}

awaitable<DialResult> Pool::obtain(Cancel* cancel) {
  auto ex = co_await asio::this_coro::executor;
  if (auto c = co_await take_idle(ex)) co_return DialResult{std::move(c), {}};
  if (cancel && cancel->raised()) co_return DialResult{nullptr, Error::canceled()};

  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  // The dial has a signal of its own, raised by the request's: the request's
  // signal may be gone before a late dial ends.
  auto dial_cancel = std::make_shared<Cancel>();
  Cancel::Subscription link;
  if (cancel) link = cancel->on_raise([dc = std::weak_ptr<Cancel>(dial_cancel)] {
    if (auto p = dc.lock()) p->raise();
  });
  asio::co_spawn(ex, dial_for(shared_from_this(), w, dial_cancel, std::move(link)), asio::detached);

  Cancel::Subscription sub;
  if (cancel) sub = cancel->on_raise([w] { w->wake.cancel(); });
  // A waiter served by its own dial, or one that gave up, would otherwise
  // stay queued until some connection is returned.
  auto unqueue = [this, &w] {
    std::lock_guard lk(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  };
  while (true) {
    std::shared_ptr<Conn> got;
    Error err;
    bool served = false;
    bool canceled = cancel && cancel->raised();
    {
      std::lock_guard lk(mu_);
      if (canceled) {
        if (w->state == Waiter::State::pending) {
          w->state = Waiter::State::gave_up;
        } else {
          got = std::move(w->conn);
        }
      } else if (w->state == Waiter::State::served) {
        served = true;
        got = std::move(w->conn);
        err = std::move(w->err);
      }
    }
    if (canceled) {
      unqueue();
      if (got) {
        got->attach(ex);
        put(std::move(got));
      }
      co_return DialResult{nullptr, Error::canceled()};
    }
    if (served) {
      unqueue();
      if (got) {
        got->attach(ex);
        if (got->broken()) co_return DialResult{nullptr, Error::other("connection lost while being handed over")};
      }
      co_return DialResult{std::move(got), std::move(err)};
    }
    w->wake.expires_at(asio::steady_timer::time_point::max());
    co_await w->wake.async_wait(use_tuple);
  }
}

}  // namespace ug::upstream
