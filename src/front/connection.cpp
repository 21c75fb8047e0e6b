#include "front/connection.hpp"

#include <execinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "core/net_error.hpp"
#include "core/spares.hpp"
#include "front/access_log.hpp"
#include "front/fixed_answer.hpp"
#include "front/server.hpp"

namespace ug::front {
namespace {

// Bytes the built-in "OPTIONS *" answer reads from a request body at most.
constexpr std::size_t kOptionsBodyLimit = 4096;
// Most bytes of the trace in the handler-failure log line.
constexpr std::size_t kMaxTrace = 65536;

// The parts of an active connection, kept in the worker's spares between
// requests: a kept one, or a new one made from `args`; and giving one back.
template <class T>
using Kept = SpareShelf<T, 64>;
template <class T, class... A>
std::unique_ptr<T> take_kept(A&... args) {
  if (T* x = Kept<T>::take()) return std::unique_ptr<T>(x);
  return std::make_unique<T>(args...);
}
template <class T>
void give_kept(std::unique_ptr<T>& x) {
  Kept<T>::give(x.release());
}

std::string failure_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && out.size() < kMaxTrace; ++i) out.append(syms[i]).append("\n");
    std::free(syms);
  }
  if (out.size() > kMaxTrace) out.resize(kMaxTrace);
  return out;
}

}  // namespace

// --- connection ------------------------------------------------------------

Connection::Connection(Server& srv, Loop& loop, int fd, bool counted, std::string peer)
    : srv_(srv), settings_(srv.settings()), source_(stream_, *this), out_(stream_, *this), remote_(std::move(peer)),
      counted_(counted) {
  // Answers mostly fit the socket at once: write readiness only once one
  // has to wait.
  if (stream_.open(loop, fd, false) != 0) {
    ::close(fd);
    return;
  }
  started_ = true;
  srv_.connection_started();
  // Listed for the drain; one that starts while it runs knows it now.
  list_ = &srv_.connections_here();
  next_here_ = list_->head;
  if (next_here_ != nullptr) next_here_->prev_here_ = this;
  list_->head = this;
  draining_ = srv_.draining();
  if (srv_.cut()) cut_by_drain();
}

Connection::~Connection() {
  if (list_ != nullptr) {
    (prev_here_ != nullptr ? prev_here_->next_here_ : list_->head) = next_here_;
    if (next_here_ != nullptr) next_here_->prev_here_ = prev_here_;
  }
  if (watch_gone_.armed()) stream_.loop().disarm(watch_gone_);
  close_socket();
  deactivate();
  if (started_) srv_.connection_ended();
  // The stream keeps its loop also when opening it failed.
  if (counted_) srv_.handed_connection_ended(stream_.loop());
}

void Connection::activate() {
  if (in_) return;
  if (BufferedReader* kept = Kept<BufferedReader>::take()) {
    in_.reset(kept);
    in_->reset(source_);
  } else {
    in_ = std::make_unique<BufferedReader>(source_);
  }
}

void Connection::requesting() {
  if (act_) return;
  act_ = take_kept<Active>();
  act_->in = in_.get();
}

void Connection::answering() {
  if (ans_) return;
  ans_ = take_kept<Answer>();
  out_.attach(ans_->out);
}

void Connection::close_socket() { stream_.close(); }

void Connection::release_request() {
  if (ans_) {
    out_.detach();
    give_kept(ans_);
  }
  if (!act_) return;
  if (act_->large_head) {
    act_->req.give_back_large();
    act_->large_head = false;
  }
  act_->in = nullptr;
  act_->req.body = nullptr;
  act_->req.cancel = nullptr;
  act_->req_cancel.reset();
  act_->client_gone.reset();
  give_kept(act_);
}

void Connection::deactivate() {
  release_request();
  if (!in_) return;
  // A kept reader holds no storage: its block goes back to the worker's
  // spares, for whichever connection reads next.
  in_->reset(source_);
  in_->shrink();
  give_kept(in_);
}

std::string Connection::error_text(std::string_view op, std::string_view cause) {
  return net_error_text(op, "unix", unix_socket_name(stream_.fd(), false), remote_, cause);
}

void Connection::read_failed(RequestEnd why) {
  if (current_) note_end(why);
  cancel_requests();
  if (current_ && act_ && act_->client_gone) act_->client_gone->raise();
}

void Connection::cancel_requests() {
  conn_failed_ = true;
  if (act_ && act_->req_cancel) act_->req_cancel->raise();
}

void Connection::body_ended() {
  stop_hangup_watch();
  if (handler_running_ && current_ && !ans_->resp.taken_over()) start_watch();
}

void Connection::write_failed(RequestEnd why) {
  note_end(why);
  cancel_requests();
}

// --- watch read ------------------------------------------------------------

void Connection::start_watch() {
  if (watch_running_) return;
  // From now on the body's read time-out no longer applies: a client may
  // wait as long as it likes for its answer.
  stream_.set_read_deadline(kNoDeadline);
  if (settings_.stall_timeout.count() > 0) stream_.set_read_stall({});
  // The next request already waits in the socket: the client is still there.
  if (next_seen_) return;
  watch_running_ = true;
  if (!watch_look(false)) stream_.set_read_hook(&Connection::on_watch_event, this);
}

// The watch read waits for the socket's next event without reading and
// without a task: the stream calls on_watch_event. The first bytes of the
// next request stay in the socket for that request's reader; the peer's end
// or an error means the client has gone. Only when the socket may already
// hold something (the last read filled its buffer), or the event says the
// peer has ended, does one peek tell the two apart.
bool Connection::watch_look(bool event) {
  if (event && !stream_.peer_hung_up()) {
    // An event that says bytes, and not the end: the next request.
    end_watch(true, false);
    return true;
  }
  if (!stream_.maybe_readable() && !stream_.peer_hung_up()) return false;
  char byte;
  ssize_t n = ::recv(stream_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    end_watch(true, false);
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stream_.peer_hung_up()) {
    stream_.note_drained();
    return false;
  }
  end_watch(false, true);
  return true;
}

void Connection::on_watch_event(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->watch_running_) (void)c->watch_look(true);
}

void Connection::end_watch(bool seen, bool gone) {
  watch_running_ = false;
  stream_.clear_read_hook();
  if (seen) next_seen_ = true;
  if (gone) notice_gone();
}

void Connection::notice_gone() {
  // The read failure is told with the timers of the loop's next chance:
  // raising the cancellations from within the event hand-out could end
  // streams whose events of this turn are still to come, and from within
  // the caller (a body read ending) would cut short what it is doing.
  watch_gone_.self = this;
  watch_gone_.fire = [](TimerNode* t) { static_cast<GoneNotice*>(t)->self->read_failed(RequestEnd::client_gone); };
  stream_.loop().arm(watch_gone_, stream_.loop().now());
}

void Connection::stop_watch() {
  stop_hangup_watch();
  if (!watch_running_) return;
  watch_running_ = false;
  stream_.clear_read_hook();
}

// --- hang-up watch -----------------------------------------------------------

// Before the body has been read to its end nothing may read the socket for
// a long time: the handler waits for an upstream that takes no more of the
// body. A client that closes its connection meanwhile must still cancel the
// request, at once. Its socket ending in both directions (or failing), with
// what is left of its bytes too few for the rest of the body, is that
// departure: the body can never end, and nobody is left to read the answer.
// A half-close alone is not, nor a close behind a body that is all here:
// that body is read to its end, and the watch read then sees the client
// gone, as for any request. Like the watch read, this costs nothing until
// an event comes, and then a poll only once the peer has ended its side.
void Connection::start_hangup_watch() {
  hangup_watch_ = true;
  if (!hangup_look()) stream_.set_read_hook(&Connection::on_hangup_event, this);
}

void Connection::on_hangup_event(void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->hangup_watch_) (void)c->hangup_look();
}

bool Connection::hangup_look() {
  if (!stream_.peer_hung_up()) return false;
  pollfd p{stream_.fd(), 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0) return false;
  int queued = 0;
  if (::ioctl(stream_.fd(), FIONREAD, &queued) != 0) queued = 0;
  const std::size_t here = in_->buffered() + static_cast<std::size_t>(std::max(queued, 0));
  if (ans_->body.could_end_with(here)) return false;
  stop_hangup_watch();
  notice_gone();
  return true;
}

void Connection::stop_hangup_watch() {
  if (!hangup_watch_) return;
  hangup_watch_ = false;
  stream_.clear_read_hook();
}

// --- graceful stop ---------------------------------------------------------

void Connection::drain() {
  if (draining_) return;
  draining_ = true;
  // Idle between requests: woken, so that it ends (or serves a request
  // whose bytes have come meanwhile). Every other state ends the connection
  // after the request it has.
  if (idle_) stream_.stop_read_wait();
}

void Connection::cut_by_drain() {
  draining_ = true;
  if (drain_cut_ || !stream_.is_open()) return;
  drain_cut_ = true;
  note_end(RequestEnd::drain);
  // Both directions end at once: a pending read sees the end, a write fails,
  // and the relay of a protocol switch ends with them. Nothing is destroyed
  // here: the tasks see it when the loop next runs them.
  ::shutdown(stream_.fd(), SHUT_RDWR);
  // The handler's own waits (an upstream that has not answered) end through
  // the cancellation, raised with the loop's next timers as a read failure,
  // as when the watch read finds the client gone (the end word stays drain).
  notice_gone();
}

// --- closing ---------------------------------------------------------------

awaitable<void> Connection::plain_close() {
  co_await out_.flush();
  close_socket();
}

awaitable<void> Connection::lingering_close() {
  co_await out_.flush();
  if (stream_.is_open()) ::shutdown(stream_.fd(), SHUT_WR);
  // Give the client time to read the answer before the close could reset
  // the connection under it.
  co_await sleep_for(settings_.linger);
  close_socket();
}

// --- access log ------------------------------------------------------------

void Connection::log_access(Clock::time_point t0, int status, bool head_accepted) {
  const IncomingRequest& req = act_->req;
  AccessRecord rec;
  rec.client = remote_;
  if (settings_.peer_credentials && peer_.known) rec.user = peer_.uid;
  rec.method = req.method;  // empty when no request line was read
  rec.target = req.request_target;
  rec.proto = req.proto;
  if (head_accepted) {
    rec.referer = req.header.get(http::WellKnown::referer);
    rec.user_agent = req.header.get(http::WellKnown::user_agent);
  }
  rec.status = status;
  rec.body_bytes = out_.body_delivered();
  rec.end = end_;
  rec.duration = stream_.loop().clock_now() - t0;
  rec.start = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(rec.duration);
  settings_.access_log->record(rec);
}

void Connection::log_answered(Clock::time_point t0, int status_if_none, bool complete) {
  const Response& resp = ans_->resp;
  if (!complete || out_.failure() || !resp.length_satisfied()) note_end(RequestEnd::upstream_error);
  log_access(t0, resp.status() != 0 ? resp.status() : status_if_none, true);
}

// --- the request loop ------------------------------------------------------

// What the loop waits for: a whole head (or one the parser can refuse
// without more bytes); the first bytes of the next request with nothing
// buffered, holding no memory but the connection's own; the first 4 bytes
// of the next request. Every wait is this one readiness wait, with no task
// below it, and only the read buffer holds what has arrived: a client that
// sends its head slowly costs the bytes it has sent.
LongTask<void> Connection::run() {
  if (remote_.empty()) remote_ = unix_socket_name(stream_.fd(), true);
  if (settings_.peer_credentials) check_peer();
  activate();
  Want want = Want::head;
  Clock::time_point t0 = start_head();
  while (true) {
    if (!wanted_here(want)) {
      before_wait(want);
      bool failed = static_cast<bool>(co_await stream_.readable());
      if (!after_wait(failed, want)) continue;
      if (want != Want::head) {
        // No next request in time, or the client left before 4 bytes of it.
        close_socket();
        break;
      }
      // The head's wait failed (time-out, end of stream, reset): the
      // parser meets the same and answers as it must.
    }
    if (want == Want::four) {
      // A client that sends a second request is likely to send more: from
      // now on its reading an answer wakes the worker, ahead of the next
      // request. One that sends one request and leaves costs no extra wake.
      stream_.report_room();
      t0 = start_head();
      want = Want::head;
      continue;
    }
    Outcome o = Outcome::closed;
    try {
      o = co_await serve_one(t0);
    } catch (...) {
      // Never leave the watch read behind on a connection that goes away.
      stop_watch();
      close_socket();
      break;
    }
    if (o != Outcome::keep) break;
    if (!keep_after_answer()) {
      co_await plain_close();
      break;
    }
    want = in_->buffered() == 0 && !next_seen_ ? Want::idle : Want::four;
  }
  stop_watch();
  deactivate();
}

bool Connection::wanted_here(Want want) const {
  if (want == Want::head) return !head_needs_more(in_->buffered_bytes());
  if (want == Want::four) return in_->buffered() >= 4;
  return false;
}

void Connection::before_wait(Want want) {
  if (want == Want::idle) {
    // Idle with nothing buffered: the buffers go back to the worker, and
    // the wait costs no system call until bytes or a close arrive.
    deactivate();
  } else {
    release_request();
    in_->shrink();
  }
  idle_ = want == Want::idle && !draining_;
}

bool Connection::after_wait(bool failed, Want& want) {
  idle_ = false;
  if (!failed || (want == Want::idle && draining_ && !drain_cut_)) {
    // Woken by the drain too: bytes that came meanwhile are a request the
    // client has sent, and it is served.
    if (want == Want::idle) {
      activate();
      want = Want::four;
    }
    failed = !read_now() || (draining_ && !next_request_buffered());
  }
  return failed;
}

bool Connection::keep_after_answer() {
  current_ = false;
  // The idle wait is bound by its own time-out alone (a body discarded
  // after the handler leaves the stall limit set).
  if (settings_.stall_timeout.count() > 0) stream_.set_read_stall({});
  // The drain began after this answer's head went out: the connection ends
  // with the answer, unless the client has sent its next request already
  // (which then gets "Connection: close").
  if (draining_ && !next_request_buffered()) return false;
  idle_deadline_ = deadline_after(stream_.loop().now(), settings_.idle_timeout);
  if (in_->buffered() < 4) stream_.set_read_deadline(idle_deadline_);
  return true;
}

bool Connection::read_now() {
  Error err;
  const std::size_t had = in_->buffered();
  bool ok = in_->fill_now([this](std::span<char> room) { return source_.read_now(room); }, err);
  // A read that did not wait counts towards the worker's busy streak, like
  // every such socket operation: the next one that finds the streak long
  // lets the other connections run (this loop itself ends within a head).
  if (in_->buffered() != had) (void)stream_.loop().busy_streak();
  return ok;
}

std::size_t Connection::stray_line_ends() const {
  if (!prev_was_post_) return 0;
  std::string_view b = in_->buffered_bytes().substr(0, 4);
  std::size_t k = 0;
  while (k < b.size() && (b[k] == '\r' || b[k] == '\n')) ++k;
  return k;
}

bool Connection::next_request_buffered() const {
  return in_->buffered() > stray_line_ends() || next_seen_;
}

Clock::time_point Connection::start_head() {
  const auto t0 = stream_.loop().now();
  stream_.set_read_deadline(deadline_after(t0, settings_.header_timeout));
  // Heads are bound by their time-out alone.
  if (settings_.stall_timeout.count() > 0) stream_.set_read_stall({});
  in_->set_allowance(settings_.head_read_limit);
  source_.clear_failed();
  next_seen_ = false;
  // The idle wait saw 4 bytes already.
  if (const std::size_t stray = stray_line_ends()) in_->discard(stray);
  return t0;
}

awaitable<void> Connection::fixed_answer(Fixed f, std::optional<std::string_view> why, bool head_accepted,
                                         Clock::time_point t0) {
  // The head and the body go out as two writes into the buffer, so that the
  // access log counts the body bytes that got out.
  std::string head, body;
  compose_fixed_answer(f, why, head, body);
  co_await out_.write(head);
  co_await out_.write(body, true);
  if (settings_.access_log) {
    co_await out_.flush();
    log_access(t0, fixed_answer_of(f).status, head_accepted);
  }
}

awaitable<void> Connection::refuse(const Refusal& r, bool too_large, Clock::time_point t0) {
  if (too_large) {
    co_await fixed_answer(Fixed::head_too_large, std::nullopt, false, t0);
    // What the head cost goes back before the linger.
    act_->req.give_back_large();
    co_await lingering_close();
    co_return;
  }
  if (source_.failed() || r.kind == RefusalKind::read_failed) {
    close_socket();
    co_return;
  }
  if (r.kind == RefusalKind::unsupported_te) {
    co_await fixed_answer(Fixed::unsupported_coding, std::nullopt, false, t0);
  } else {
    // A named refusal says why, in the status line and the body alike.
    const auto why = r.kind == RefusalKind::named ? std::optional<std::string_view>(r.text) : std::nullopt;
    co_await fixed_answer(Fixed::bad_request, why, false, t0);
  }
  co_await plain_close();
}

void Connection::check_peer() {
  // The kernel recorded the peer at connect(2): one call, whatever comes later.
  int err = read_peer_credentials(stream_.fd(), peer_);
  PeerFence* fence = settings_.fence;
  if (fence == nullptr || fence->admits_connection(stream_.fd(), peer_)) return;
  peer_refused_ = true;
  fence->log_refusal(peer_, stream_.loop().now(), err);
}

awaitable<void> Connection::refuse_peer(const Refusal& r, Clock::time_point t0) {
  // A client that left or sent nothing in time gets nothing, as anyone.
  if (source_.failed() || r.kind == RefusalKind::read_failed) {
    close_socket();
    co_return;
  }
  // Whatever the head asked for (a malformed one too): nothing of it is
  // looked at further, and nothing reaches the handler.
  co_await fixed_answer(Fixed::forbidden, std::nullopt, !r, t0);
  // A body may follow that is never read: let the client read the answer
  // before the close could reset the connection under it.
  co_await lingering_close();
}

awaitable<void> Connection::options_answer() {
  Answer& a = *ans_;
  a.resp.header().set("Content-Length", "0");
  if (act_->req.content_length != 0) {
    // Read a small body to keep the connection; a bigger one costs it.
    std::size_t n = 0;
    while (n <= kOptionsBodyLimit) {
      std::array<char, 1024> scratch;
      ReadResult r = co_await a.body.read(std::span<char>(scratch).first(
          std::min<std::size_t>(scratch.size(), kOptionsBodyLimit + 1 - n)));
      n += r.n;
      if (r.err || r.end) break;
    }
    if (n > kOptionsBodyLimit) a.resp.mark_request_too_large();
  }
  a.resp.write_header(200);
}

bool Connection::head_read(const Refusal& r) {
  Active& a = *act_;
  BufferedReader& in = *a.in;
  // Only a head of at least as many bytes as the smallest large storage can
  // have left any. The allowance, set for this head alone, tells how many it
  // pulled from the socket; the buffer may have held up to a block of it
  // before.
  a.large_head = in.allowance() == BufferedReader::kUnlimited ||
                 settings_.head_read_limit - in.allowance() + BufferedReader::kSize >= ByteBlock::kPaged;
  // The head's lines are in the request now.
  in.release_long_line();
  // The head is read: from here on the answer's memory is needed.
  answering();
  end_ = RequestEnd::whole;
  out_.start_answer();
  // Every write of this request, the refusals included, must be done within
  // the write time-out counted from here.
  stream_.set_write_deadline(deadline_after(stream_.loop().now(), settings_.write_timeout));
  // Only a head that could not be read is too large: one that was read in
  // full is judged by its checks, even when body bytes right behind it used
  // up the rest of the allowance.
  return r && in.allowance_used_up();
}

void Connection::accept_request(Clock::time_point t0) {
  Active& a = *act_;
  Answer& ans = *ans_;
  IncomingRequest& req = a.req;
  // Framed by Transfer-Encoding despite a Content-Length: answered, then the
  // connection closes (the answer says so), and nothing after it is read.
  if (a.framing.close_after) req.close = true;
  a.in->clear_allowance();
  prev_was_post_ = req.method == "POST";
  stream_.set_read_deadline(deadline_after(t0, settings_.read_timeout));
  if (settings_.stall_timeout.count() > 0) {
    // The body and the answer may take as long as they keep moving.
    stream_.set_read_stall(settings_.stall_timeout);
    stream_.set_write_stall(settings_.stall_timeout);
  }

  // The request as the handler sees it.
  req.remote_addr = remote_;
  req.peer = peer_;
  a.req_cancel.emplace();
  if (conn_failed_) a.req_cancel->raise();
  req.cancel = &*a.req_cancel;
  a.client_gone.emplace();
  ans.body.reset({this, &source_, &out_, &ans.resp, a.in}, a.framing, req.close, &req.trailer);
  req.body = &ans.body;
  ans.resp.reset({&out_, &stream_, a.in, &ans.body, &*a.client_gone, this, &settings_}, req);
}

bool Connection::expectation_failed() {
  if (!act_->framing.facts.has_expect) return false;
  IncomingRequest& req = act_->req;
  std::string_view expect = req.header.get(http::WellKnown::expect);
  if (http::first_value_has_token(expect, "100-continue")) {
    if (req.proto_at_least(1, 1) && req.content_length != 0) ans_->body.expect_continue();
    return false;
  }
  return !expect.empty();
}

awaitable<void> Connection::refuse_expectation(Clock::time_point t0) {
  Response& resp = ans_->resp;
  resp.header().set("Connection", "close");
  resp.write_header(417);
  co_await resp.finish();
  if (settings_.access_log) log_answered(t0, 417, true);
  co_await plain_close();
}

awaitable<void> Connection::close_after_broken(Clock::time_point t0) {
  stop_watch();
  ans_->resp.drop_buffer();
  if (settings_.access_log) {
    // What the output buffer holds still goes out before the close.
    co_await out_.flush();
    log_answered(t0, 500, false);
  }
  current_ = false;
  co_await plain_close();
}

awaitable<Connection::Outcome> Connection::serve_one(Clock::time_point t0) {
  requesting();
  Active& a = *act_;
  Refusal r;
  if (!take_buffered_request_head(*a.in, a.req, a.framing, r)) r = co_await read_request_head(*a.in, a.req, a.framing);
  const bool too_large = head_read(r);
  if (peer_refused_) {
    co_await refuse_peer(r, t0);
    co_return Outcome::closed;
  }
  if (!r) r = check_request_head(a.req, a.framing);
  if (r) {
    co_await refuse(r, too_large, t0);
    co_return Outcome::closed;
  }
  accept_request(t0);
  Answer& ans = *ans_;
  IncomingRequest& req = a.req;
  if (expectation_failed()) {
    co_await refuse_expectation(t0);
    co_return Outcome::closed;
  }

  current_ = true;
  handler_running_ = true;
  if (ans.body.at_end())
    start_watch();
  else
    start_hangup_watch();
  bool aborted = false, failed = false;
  std::string failure, trace;
  try {
    if (req.method == "OPTIONS" && req.request_target == "*")
      co_await options_answer();
    else
      co_await srv_.handler().serve(ans.resp, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    failed = true, failure = e.what(), trace = failure_trace();
  } catch (...) {
    failed = true, failure = "unknown exception", trace = failure_trace();
  }
  handler_running_ = false;
  a.req_cancel->raise();
  if (ans.body.busy()) {
    // A task of the handler still waits for body bytes: the request is over,
    // so that read fails now, and nothing touches the body any more before
    // the answer is finished.
    stream_.set_read_deadline(stream_.loop().now() - std::chrono::seconds(1));
    co_await ans.body.wait_idle();
  }
  if (failed) log_line("http: panic serving " + remote_ + ": " + failure + "\n" + trace);

  if (handed_over_) {
    // The handler wrote the switch's status line itself.
    if (settings_.access_log) log_answered(t0, 101, true);
    current_ = false;
    co_return Outcome::taken;
  }
  if (aborted || failed || ans.resp.taken_over()) {
    co_await close_after_broken(t0);
    co_return Outcome::closed;
  }
  co_await ans.resp.finish();
  if (settings_.access_log) log_answered(t0, 200, true);
  current_ = false;
  if (ans.resp.close_after() || !ans.resp.length_satisfied() || out_.failure() || ans.body.early_closed()) {
    if (ans.resp.body_limit_hit() || ans.body.early_closed())
      co_await lingering_close();
    else
      co_await plain_close();
    co_return Outcome::closed;
  }
  co_return Outcome::keep;
}

}  // namespace ug::front
