// The idle pool, one shard per worker.
//
// The rule
// - Each worker's event loop has its own shard: its idle connections (most
//   recently returned at the back, taken first), its queue of requests
//   waiting for a returned connection, and the count of its idle
//   connections, which other workers read (and only read) to find one.
// - A shard is touched only on its worker's thread. A request that finds a
//   connection in its own shard, and returns it there, takes no lock and
//   changes no shared counter: the pool of a request that stays on its
//   worker is plain lists.
// - A request whose own shard is empty asks a worker that has idle
//   connections (the one with most) for one, by posting to it; that worker
//   takes its most recent one out, stops its idle watch, releases the
//   descriptor from its epoll set and posts the connection back; the asking
//   worker registers it in its own set. Only when no worker has one does
//   the request dial, and a connection returned on its worker meanwhile
//   serves it if it comes first (the waiting queue).
// - The limits count the pool as a whole: a returned connection is kept
//   while fewer than max_idle_per_host are idle in all shards together; the
//   oldest of the returning shard goes when more than max_idle_total are.
//   An idle connection nobody takes for idle_conn_timeout (wall clock) is
//   closed. An idle connection whose upstream closes it or sends bytes is
//   dropped by its idle watch (the 408 notice silently, other bytes logged
//   as an unsolicited response).
// - A connection is held by Rc<Conn> (core/rc.hpp), whose count is a plain
//   integer: every reference to a connection lives on its home worker (the
//   idle list, the waiting request, the exchange and its body). It moves
//   only as a whole: hand_over takes it out of the idle list (which stops
//   its idle watch) and detaches it (which takes the watch's timer out of
//   the old loop), so the one reference left is moved into the closure
//   posted to the asking worker. The post queue's lock orders memory:
//   everything the old worker did to the connection, its count included, is
//   visible to the new one, and the old worker keeps nothing. No count is
//   changed by two threads.
// - The idle watch holds a plain pointer to the pool, not a share of it:
//   the pool lives as long as its client, whose end (close_idle) marks every
//   idle connection gone on its own worker before the pool goes, and a watch
//   looks at the pool only while its connection is still idle. So returning
//   a connection changes no shared count either.
// - The idle watch is no task: it reads nothing until the socket's next
//   event, which a read hook on the stream turns into a check run with the
//   turn's timers; the connection's own timer, armed lazily, ends the idle
//   time at idle_conn_timeout. A take only clears the hook, and looks at
//   the socket only when an event has come that the watch has not yet
//   dealt with.
//
// Measured (GET of 100 bytes, h2load with 64 client connections, 200,000
// requests, 4 proxy cores, idle limit 128 per destination): fewer than
// 0.001 moves per request (no epoll_ctl, and no eventfd wake-up for a move,
// in 200,000 requests), 4.6 system calls per request in all. With the
// default limit of 2, 0.68 requests in 1 dial and 0.06 move.
#include "upstream/idle_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"
#include "core/quote.hpp"

namespace ug::upstream {

struct Pool::Waiter {
  Waker wake;
  enum class State { pending, served, gave_up } state = State::pending;
  Rc<Conn> conn;  // a returned or dialled connection for it
  Error err;      // its own dial failed
  // Raises the dial's own signal when the request's is raised; held until
  // the dial ends.
  Cancel::Subscription link;
};

// The count other workers read has a cache line of its own: the lists
// beside it change with every take and return, and a reader should not
// pull those away from the owner (nor two shards share a line).
struct alignas(64) Pool::Shard {
  alignas(64) std::atomic<std::size_t> count{0};
  alignas(64) Loop* loop = nullptr;
  std::vector<Rc<Conn>> idle;  // oldest returned first
  std::deque<std::shared_ptr<Waiter>> waiters;
  void publish() { count.store(idle.size(), std::memory_order_relaxed); }
};

struct Pool::Steal {
  Loop* home = nullptr;
  Waker wake;
  Rc<Conn> conn;
  bool done = false;
};

namespace {

std::atomic<std::uint64_t> next_pool_id{1};

struct ShardCache {
  const void* pool = nullptr;
  std::uint64_t id = 0;
  void* shard = nullptr;
};
thread_local ShardCache shard_cache;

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

Pool::Pool(const Settings& s) : s_(s), id_(next_pool_id.fetch_add(1)) {}
Pool::~Pool() = default;

Pool::Shard& Pool::shard_here() {
  if (shard_cache.pool == this && shard_cache.id == id_) return *static_cast<Shard*>(shard_cache.shard);
  Loop* l = Loop::current();
  std::size_t n = nshards_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    Shard* s = shards_[i].load(std::memory_order_acquire);
    if (s->loop == l) {
      shard_cache = {this, id_, s};
      return *s;
    }
  }
  std::lock_guard lk(reg_mu_);
  n = nshards_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    Shard* s = shards_[i].load(std::memory_order_acquire);
    if (s->loop == l) {
      shard_cache = {this, id_, s};
      return *s;
    }
  }
  auto sh = std::make_unique<Shard>();
  sh->loop = l;
  Shard* raw = sh.get();
  owned_.push_back(std::move(sh));
  // More loops than slots share the last shard's listing: they still keep
  // their own connections, only other workers cannot see them.
  if (n < kMaxShards) {
    shards_[n].store(raw, std::memory_order_release);
    nshards_.store(n + 1, std::memory_order_release);
  }
  shard_cache = {this, id_, raw};
  return *raw;
}

std::size_t Pool::idle_count() const {
  std::size_t total = 0;
  std::size_t n = nshards_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) total += shards_[i].load(std::memory_order_acquire)->count.load(std::memory_order_relaxed);
  return total;
}

void Pool::unlist(Shard& sh, Conn& c) {
  auto it = std::find_if(sh.idle.begin(), sh.idle.end(), [&](const Rc<Conn>& x) { return x.get() == &c; });
  if (it != sh.idle.end()) sh.idle.erase(it);
  c.idle_entry().where_ = IdleEntry::Where::gone;
  sh.publish();
}

void Pool::close_idle() {
  std::size_t n = nshards_.load(std::memory_order_acquire);
  Loop* here = Loop::current();
  for (std::size_t i = 0; i < n; ++i) {
    Shard* sh = shards_[i].load(std::memory_order_acquire);
    auto close_all = [sh] {
      auto all = std::move(sh->idle);
      sh->idle.clear();
      sh->publish();
      for (auto& c : all) {
        c->idle_entry().where_ = IdleEntry::Where::gone;
        c->close("client closed");
      }
    };
    if (sh->loop == here)
      close_all();
    else
      sh->loop->post([self = shared_from_this(), close_all] { close_all(); });
  }
}

// Looks at an idle connection whose socket has signalled (maybe_readable or
// peer_hung_up): true when it has
// ended (the upstream closed it, or sent bytes: its request time-out notice
// is dropped silently, other bytes are logged) and is now closed; false
// when nothing came after all. A take only peeks, and a hang-up with
// nothing to read leaves it to the exchange; the idle watch reads, and
// takes such a hang-up as the end.
bool Pool::idle_ended(Conn& c, bool at_take) {
  Stream& st = c.stream();
  static thread_local char buf[BufferedReader::kSize];
  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, at_take ? MSG_PEEK | MSG_DONTWAIT : MSG_DONTWAIT);
  const bool nothing = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  if (nothing && (at_take || !st.peer_hung_up())) {
    st.note_drained();
    return false;
  }
  if (n > 0) {
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (!is_timeout_notice(got)) log_unsolicited(got, "<nil>");
  }
  c.close(n > 0 ? "unsolicited response" : "idle connection ended");
  return true;
}

Rc<Conn> Pool::take_local(Shard& sh) {
  const auto now = std::chrono::system_clock::now();
  while (!sh.idle.empty()) {
    Rc<Conn> x = std::move(sh.idle.back());
    sh.idle.pop_back();
    sh.publish();
    IdleEntry& e = x->idle_entry();
    Stream& st = x->stream();
    st.clear_read_hook();
    st.set_read_deadline(kNoDeadline);
    // Wall-clock age, so a machine that slept past the time-out does not
    // hand out a connection the upstream has long forgotten.
    if (now - e.since_ > s_.idle_conn_timeout) {
      e.where_ = IdleEntry::Where::gone;
      x->close("idle too long");
      continue;
    }
    e.where_ = IdleEntry::Where::active;
    // An event came that the idle watch has not dealt with yet.
    if ((st.maybe_readable() || st.peer_hung_up()) && idle_ended(*x, true)) continue;
    return x;
  }
  return nullptr;
}

void Pool::start_watch(const Rc<Conn>& c) {
  Conn& x = *c;
  IdleEntry& e = x.idle_entry();
  Loop& l = *x.home();
  e.deadline_ = l.now() + s_.idle_conn_timeout;
  e.owner_ = this;
  e.check_.self = &x;
  e.check_.fire = &Pool::idle_check;
  Stream& st = x.stream();
  st.set_read_hook(&Pool::on_idle_event, &x);
  if (st.maybe_readable() || st.peer_hung_up()) {
    // An event came before the connection was returned: looked at in the
    // next turn's timers.
    l.arm(e.check_, l.now());
  } else if (!e.check_.armed() || e.check_.when > e.deadline_) {
    // An armed check that comes before the deadline stays: it finds the
    // deadline still ahead and is armed again for it.
    l.arm(e.check_, e.deadline_);
  }
}

// An event on an idle connection: the check runs with this turn's timers,
// after the turn has handed out its events, since it may close the
// connection.
void Pool::on_idle_event(void* conn) {
  auto* x = static_cast<Conn*>(conn);
  IdleEntry& e = x->idle_entry();
  if (e.where_ != IdleEntry::Where::idle) return;
  Loop& l = *x->home();
  l.arm(e.check_, l.now());
}

void Pool::idle_check(TimerNode* t) {
  Conn* raw = static_cast<IdleEntry::Check*>(t)->self;
  IdleEntry& e = raw->idle_entry();
  // Taken meanwhile, or closed: nothing to do.
  if (e.where_ != IdleEntry::Where::idle || !raw->stream().is_open()) return;
  Rc<Conn> c(raw);  // alive until it has left the list and closed
  Pool* pool = e.owner_;
  Loop& l = *c->home();
  Stream& st = c->stream();
  if ((st.maybe_readable() || st.peer_hung_up()) && idle_ended(*c, false)) {
    pool->unlist(pool->shard_here(), *c);
    return;
  }
  if (e.deadline_ <= l.now()) {
    pool->unlist(pool->shard_here(), *c);
    c->close("idle timeout");
    return;
  }
  l.arm(*t, e.deadline_);
}

bool Pool::take_back(Rc<Conn> c, LastExchange last) {
  if (!last.answer_allows_reuse || !last.request_sent || !c->intact()) {
    c->close("not reusable");
    return false;
  }
  if (c->held() > 0) {
    // Bytes beyond the answer: the upstream is talking out of turn.
    static thread_local char scratch[BufferedReader::kSize];
    std::string_view extra = c->held_bytes(scratch);
    if (!is_timeout_notice(extra)) log_unsolicited(extra, "<nil>");
    c->close("unsolicited response");
    return false;
  }
  Shard& sh = shard_here();
  c->mark_served();
  while (!sh.waiters.empty()) {
    auto w = std::move(sh.waiters.front());
    sh.waiters.pop_front();
    if (w->state != Waiter::State::pending) continue;
    w->conn = std::move(c);
    w->state = Waiter::State::served;
    w->wake.notify();
    return true;
  }
  // The other workers' counts are read once: each is a cache line another
  // core keeps writing.
  const std::size_t idle = idle_count();
  if (idle >= s_.max_idle_per_host) {
    c->discard("too many idle connections");
    return false;
  }
  IdleEntry& e = c->idle_entry();
  e.where_ = IdleEntry::Where::idle;
  e.since_ = std::chrono::system_clock::now();
  sh.idle.push_back(c);
  sh.publish();
  start_watch(c);
  if (idle + 1 > s_.max_idle_total) {
    Rc<Conn> old = sh.idle.front();
    unlist(sh, *old);
    old->stream().stop_read_wait();
    old->close("too many idle connections");
  }
  return true;
}

awaitable<void> Pool::hand_over(std::shared_ptr<Pool> pool, Shard* sh, std::shared_ptr<Steal> req) {
  Rc<Conn> c = pool->take_local(*sh);
  if (c && !c.sole()) {
    // Back in the pool before the exchange that returned it has let it go
    // (its last reference goes when the forwarder finishes): a move now
    // would leave that reference on this worker while the other one counts
    // its own. It stays here; the other worker dials.
    pool->take_back(std::move(c));
    c = nullptr;
  }
  if (c) {
    // The idle watch stopped with the take, and detach() takes its timer
    // out of this worker's loop: nothing of this worker touches the
    // connection once it has left.
    c->detach();
    pool->moves_.fetch_add(1, std::memory_order_relaxed);
  }
  req->home->post([req, c = std::move(c)]() mutable {
    req->conn = std::move(c);
    req->done = true;
    req->wake.notify();
  });
  co_return;
}

awaitable<Rc<Conn>> Pool::steal(Shard& mine) {
  Shard* from = nullptr;
  std::size_t most = 0;
  std::size_t n = nshards_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    Shard* s = shards_[i].load(std::memory_order_acquire);
    std::size_t k = s->count.load(std::memory_order_relaxed);
    if (s != &mine && k > most) {
      most = k;
      from = s;
    }
  }
  if (!from) co_return nullptr;
  auto req = std::make_shared<Steal>();
  req->home = mine.loop;
  from->loop->post([self = shared_from_this(), from, req] { from->loop->spawn(hand_over(self, from, req)); });
  while (!req->done) co_await req->wake.wait();
  if (!req->conn) co_return nullptr;
  Rc<Conn> c = std::move(req->conn);
  c->attach(*mine.loop);
  // Released here even when broken: the request record may end on the
  // other worker, and must hold no reference by then.
  if (c->broken()) co_return nullptr;
  co_return c;
}

awaitable<void> Pool::dial_for(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> w,
                               std::shared_ptr<Cancel> dial_cancel) {
  DialResult r = co_await dial(pool->s_, dial_cancel.get());
  w->link.reset();
  if (w->state == Waiter::State::pending) {
    w->state = Waiter::State::served;
    w->conn = std::move(r.conn);
    w->err = std::move(r.err);
    w->wake.notify();
  } else if (r.conn) {
    // Its request was served by a returned connection or gave up: the new
    // connection is offered to the pool like a returned one.
    pool->take_back(std::move(r.conn));
  }
}

awaitable<DialResult> Pool::obtain(Cancel* cancel) {
  Shard& sh = shard_here();
  if (auto c = take_local(sh)) co_return DialResult{std::move(c), {}};
  if (cancel && cancel->raised()) co_return DialResult{nullptr, Error::canceled()};
  if (auto c = co_await steal(sh)) {
    // Cancelled while the connection was on its way: it is still good.
    if (cancel && cancel->raised()) {
      take_back(std::move(c));
      co_return DialResult{nullptr, Error::canceled()};
    }
    co_return DialResult{std::move(c), {}};
  }
  if (cancel && cancel->raised()) co_return DialResult{nullptr, Error::canceled()};

  auto w = std::make_shared<Waiter>();
  sh.waiters.push_back(w);
  // The dial has a signal of its own, raised by the request's: the request's
  // signal may be gone before a late dial ends.
  auto dial_cancel = std::make_shared<Cancel>();
  Cancel::Subscription sub;
  if (cancel) {
    w->link = cancel->on_raise([dc = std::weak_ptr<Cancel>(dial_cancel)] {
      if (auto p = dc.lock()) p->raise();
    });
    sub = cancel->on_raise([wp = w.get()] { wp->wake.notify(); });
  }
  sh.loop->spawn(dial_for(shared_from_this(), w, dial_cancel));
  // A waiter served by its own dial, or one that gave up, would otherwise
  // stay queued until some connection is returned.
  auto unqueue = [&sh, &w] {
    auto it = std::find(sh.waiters.begin(), sh.waiters.end(), w);
    if (it != sh.waiters.end()) sh.waiters.erase(it);
  };
  while (true) {
    if (cancel && cancel->raised()) {
      Rc<Conn> got;
      if (w->state == Waiter::State::pending)
        w->state = Waiter::State::gave_up;
      else
        got = std::move(w->conn);
      unqueue();
      if (got) take_back(std::move(got));
      co_return DialResult{nullptr, Error::canceled()};
    }
    if (w->state == Waiter::State::served) {
      unqueue();
      co_return DialResult{std::move(w->conn), std::move(w->err)};
    }
    co_await w->wake.wait();
  }
}

}  // namespace ug::upstream
