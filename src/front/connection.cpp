#include "front/connection.hpp"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/syserr.hpp"
#include "front/access_log.hpp"
#include "front/server.hpp"
#include "http/status.hpp"

namespace ug::front {
namespace {

// Allocates exactly the size asked for. A parked connection's readiness wait
// lives as long as the connection idles; asio's per-thread recycling would
// hand it whatever larger block a finished operation left behind, and that
// block would stay with every idle connection.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const ExactAllocator<U>&) const { return false; }
};

// Fixed answers to refused heads, written straight after the failed read.
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Bytes the built-in "OPTIONS *" answer reads from a request body at most.
constexpr std::size_t kOptionsBodyLimit = 4096;
// Most bytes of the trace in the handler-failure log line.
constexpr std::size_t kMaxTrace = 65536;

// Per-worker pool of the memory an active connection needs.
struct ActivePool {
  static constexpr std::size_t kMaxFree = 64;
  std::vector<std::unique_ptr<Active>> free;
};
ActivePool& pool() {
  thread_local ActivePool p;
  return p;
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

std::string unix_socket_name(int fd, bool peer) {
  // A zero-filled address buffer: an unnamed socket leaves the path empty,
  // an abstract name starts with a zero byte.
  alignas(sockaddr_un) char buf[112] = {};
  socklen_t len = sizeof buf;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(buf), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(buf), &len);
  if (rc != 0) return "@";
  char* path = buf + offsetof(sockaddr_un, sun_path);
  if (path[0] == 0) path[0] = '@';
  return std::string(path, ::strnlen(path, 108));
}

// --- socket source ---------------------------------------------------------

awaitable<ReadResult> SocketSource::read(std::span<char> buf) {
  if (buf.empty()) co_return ReadResult{};
  IoOutcome o = co_await c_.stream().read_some(buf);
  if (!o) co_return ReadResult{o.n, false, {}};
  if (o.ec == asio::error::eof) {
    c_.on_read_failure();
    co_return ReadResult{o.n, true, {}};
  }
  failed_ = true;
  Error err = o.timed_out ? Error::timeout(c_.read_error_text("i/o timeout"))
                          : Error::other(c_.read_error_text(sys_error_text(o.ec.value())));
  c_.on_read_failure();
  co_return ReadResult{o.n, false, std::move(err)};
}

awaitable<ReadResult> SocketSource::splice_into(SplicePipe& p, std::size_t max) {
  IoOutcome o = co_await c_.stream().splice_to(p, max);
  if (!o) co_return ReadResult{o.n, false, {}};
  if (o.ec == asio::error::eof) {
    c_.on_read_failure();
    co_return ReadResult{0, true, {}};
  }
  failed_ = true;
  Error err = o.timed_out ? Error::timeout(c_.read_error_text("i/o timeout"))
                          : Error::other(c_.read_error_text(sys_error_text(o.ec.value())));
  c_.on_read_failure();
  co_return ReadResult{0, false, std::move(err)};
}

// --- connection ------------------------------------------------------------

Connection::Connection(Server& srv, Socket sock)
    : srv_(srv),
      settings_(srv.settings()),
      parked_(std::move(sock)),
      idle_list_(&asio::use_service<IdleList>(asio::query(parked_->get_executor(), asio::execution::context))),
      source_(*this) {
  srv_.connection_started();
}

Connection::~Connection() {
  idle_list_->remove(*this);
  if (!handed_over_) close_socket();
  deactivate();
  srv_.connection_ended();
}

void Connection::activate() {
  if (act_) return;
  auto& p = pool();
  if (!p.free.empty()) {
    act_ = std::move(p.free.back());
    p.free.pop_back();
  } else {
    act_ = std::make_unique<Active>();
  }
  act_->stream.emplace(std::move(*parked_));
  parked_.reset();
  act_->in.emplace(source_);
  act_->out_len = 0;
}

void Connection::close_socket() {
  if (act_) {
    act_->stream->close();
  } else if (parked_) {
    std::error_code ignored;
    parked_->close(ignored);
  }
}

void Connection::deactivate() {
  if (!act_) return;
  parked_.emplace(std::move(act_->stream->socket()));
  act_->stream.reset();
  act_->in.reset();
  act_->req.body = nullptr;
  act_->req.cancel = nullptr;
  act_->req_cancel.reset();
  act_->client_gone.reset();
  auto& p = pool();
  if (p.free.size() < ActivePool::kMaxFree) p.free.push_back(std::move(act_));
  act_.reset();
}

std::string Connection::conn_names() {
  int fd = socket().native_handle();
  return unix_socket_name(fd, false) + "->" + remote_;
}

std::string Connection::read_error_text(std::string_view cause) {
  return "read unix " + conn_names() + ": " + std::string(cause);
}

std::string Connection::write_error_text(std::string_view cause) {
  return "write unix " + conn_names() + ": " + std::string(cause);
}

void Connection::on_read_failure() {
  conn_cancel_.raise();
  if (current_ && act_ && act_->client_gone) act_->client_gone->raise();
}

void Connection::on_body_end() {
  if (handler_running_ && current_ && !taken_over_) start_watch();
}

void Connection::record_write_failure(const IoOutcome& o) {
  if (werr_) return;
  werr_ = o.timed_out ? Error::timeout(write_error_text("i/o timeout"))
                      : Error::other(write_error_text(sys_error_text(o.ec.value())));
  conn_cancel_.raise();
}

// Tasks of one request may write at the same time (the interim answer from
// a body read, the answer from the handler): one socket write at a time, and
// the output buffer is not touched while its bytes are on their way.
awaitable<void> Connection::lock_writes() {
  while (writing_) {
    auto& idle = act_->writes_idle;
    if (!idle) idle.emplace();
    co_await idle->wait();
  }
  writing_ = true;
}

void Connection::unlock_writes() {
  writing_ = false;
  auto& idle = act_->writes_idle;
  if (idle) {
    idle->raise();
    idle.reset();
  }
}

awaitable<Error> Connection::out_write(std::string_view bytes) {
  if (writing_) co_await lock_writes();
  else writing_ = true;
  if (werr_) {
    unlock_writes();
    co_return werr_;
  }
  Active& a = *act_;
  if (a.out_len + bytes.size() <= Active::kOutSize) {
    std::memcpy(a.out.data() + a.out_len, bytes.data(), bytes.size());
    a.out_len += bytes.size();
    unlock_writes();
    co_return Error{};
  }
  // Too much for the buffer: what it holds and the new bytes leave in one
  // gathered write.
  std::array<asio::const_buffer, 2> bufs{asio::const_buffer(a.out.data(), a.out_len),
                                         asio::const_buffer(bytes.data(), bytes.size())};
  IoOutcome o = co_await stream().write_all(bufs);
  a.out_len = 0;
  if (o) record_write_failure(o);
  unlock_writes();
  co_return werr_;
}

awaitable<Error> Connection::out_flush() {
  if (!act_) co_return werr_;
  co_return co_await out_splice(nullptr, 0);
}

awaitable<Error> Connection::out_splice(SplicePipe* p, std::size_t n) {
  if (writing_) co_await lock_writes();
  else writing_ = true;
  Active& a = *act_;
  if (!werr_ && a.out_len > 0) {
    IoOutcome o = co_await stream().write_all(std::span<const char>(a.out.data(), a.out_len));
    a.out_len = 0;
    if (o) record_write_failure(o);
  }
  if (!werr_ && p) {
    IoOutcome o = co_await stream().splice_from(*p, n);
    if (o) record_write_failure(o);
  }
  unlock_writes();
  co_return werr_;
}

awaitable<void> Connection::write_continue() {
  Error e = co_await out_write(kContinue);
  if (!e) co_await out_flush();
}

// --- watch read ------------------------------------------------------------

void Connection::start_watch() {
  if (watch_running_) return;
  // From now on the body's read time-out no longer applies: a client may
  // wait as long as it likes for its answer.
  stream().set_read_deadline(kNoDeadline);
  // The next request already waits in the socket: the client is still there.
  if (next_seen_) return;
  arm_watch();
}

// The watch read peeks at one byte: the first byte of the next request stays
// in the socket for that request's reader; an end of stream or an error means
// the client has gone. No task and no timer: stopping it is one cancellation.
void Connection::arm_watch() {
  watch_running_ = true;
  ++watch_waits_;
  const std::uint32_t gen = watch_gen_;
  stream().socket().async_receive(
      asio::buffer(&watch_byte_, 1), Socket::message_peek,
      asio::bind_cancellation_slot(act_->watch_sig.slot(),
                                   [this, gen](std::error_code ec, std::size_t n) { on_watch(gen, ec, n); }));
}

void Connection::on_watch(std::uint32_t gen, std::error_code ec, std::size_t n) {
  --watch_waits_;
  if (destroy_pending_) {
    if (watch_waits_ == 0) delete this;
    return;
  }
  if (gen != watch_gen_ || !watch_running_) return;  // stopped meanwhile
  watch_running_ = false;
  if (!ec && n > 0) {
    // The client already sends its next request.
    next_seen_ = true;
    return;
  }
  on_read_failure();
}

void Connection::stop_watch() {
  if (!watch_running_) return;
  watch_running_ = false;
  ++watch_gen_;
  // Aborts the wait in place; its completion finds the generation moved on.
  act_->watch_sig.emit(asio::cancellation_type::all);
}

void Connection::destroy() {
  if (watch_waits_ > 0) {
    destroy_pending_ = true;
    // A closed socket ends the wait at once.
    if (!handed_over_) close_socket();
    return;
  }
  delete this;
}

// --- closing ---------------------------------------------------------------

awaitable<void> Connection::plain_close() {
  co_await out_flush();
  close_socket();
}

awaitable<void> Connection::lingering_close() {
  co_await out_flush();
  std::error_code ec;
  stream().socket().shutdown(asio::socket_base::shutdown_send, ec);
  // Give the client time to read the answer before the close could reset
  // the connection under it.
  asio::steady_timer t(stream().socket().get_executor(), settings_.linger);
  co_await t.async_wait(use_tuple);
  close_socket();
}

// --- access log ------------------------------------------------------------

void Connection::log_access(Clock::time_point t0, int status, std::uint64_t body_bytes, bool head_accepted) {
  const IncomingRequest& req = act_->req;
  AccessRecord rec;
  rec.client = remote_;
  rec.method = req.method;  // empty when no request line was read
  rec.target = req.request_target;
  rec.proto = req.proto;
  if (head_accepted) {
    rec.referer = req.header.get("Referer");
    rec.user_agent = req.header.get("User-Agent");
  }
  rec.status = status;
  rec.body_bytes = body_bytes;
  rec.duration = Clock::now() - t0;
  rec.start = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(rec.duration);
  settings_.access_log->record(rec);
}

void Connection::log_answered(Clock::time_point t0, int status_if_none) {
  const Response& resp = act_->resp;
  log_access(t0, resp.status() != 0 ? resp.status() : status_if_none,
             act_->req.method == "HEAD" ? 0 : resp.body_written(), true);
}

// --- the request loop ------------------------------------------------------

awaitable<void> Connection::drive(Connection* c, bool resumed) {
  Outcome o = Outcome::closed;
  bool broke = false;
  try {
    o = co_await c->run(resumed);
  } catch (...) {
    broke = true;
  }
  // Never leave the watch read behind on a connection that goes away.
  if (broke) c->stop_watch();
  if (o == Outcome::parked && !broke) {
    c->park();
    co_return;
  }
  c->destroy();
}

awaitable<Connection::Outcome> Connection::run(bool resumed) {
  if (!resumed) {
    remote_ = unix_socket_name(socket().native_handle(), true);
    activate();
  } else {
    activate();
    bool ok = co_await wait_for_head_bytes();
    if (!ok) {
      close_socket();
      co_return Outcome::closed;
    }
  }
  while (true) {
    Outcome o = co_await serve_one();
    if (o != Outcome::keep) co_return o;
    current_ = false;
    idle_deadline_ = deadline_after(Clock::now(), settings_.idle_timeout);
    if (act_->in->buffered() == 0 && !next_seen_) {
      deactivate();
      co_return Outcome::parked;
    }
    bool ok = co_await wait_for_head_bytes();
    if (!ok) {
      close_socket();
      co_return Outcome::closed;
    }
  }
}

awaitable<bool> Connection::wait_for_head_bytes() {
  if (act_->in->buffered() >= 4) co_return true;
  stream().set_read_deadline(idle_deadline_);
  auto pk = co_await act_->in->peek(4);
  if (pk.err) co_return false;
  stream().set_read_deadline(kNoDeadline);
  co_return true;
}

void Connection::park() {
  idle_expired_ = false;
  // Without an idle time-out a parked connection waits for its client alone.
  if (settings_.idle_timeout.count() > 0)
    idle_list_->add(*this, settings_.idle_timeout, parked_->get_executor());
  parked_->async_wait(asio::socket_base::wait_read,
                      asio::bind_allocator(ExactAllocator<void>(), [this](std::error_code ec) { on_wake(ec); }));
}

void Connection::idle_expired() {
  idle_expired_ = true;
  // Nothing else is pending on the socket while parked.
  std::error_code ignored;
  parked_->cancel(ignored);
}

void Connection::on_wake(std::error_code ec) {
  idle_list_->remove(*this);
  if (idle_expired_ || ec) {
    destroy();
    return;
  }
  asio::co_spawn(parked_->get_executor(), drive(this, true), asio::detached);
}

awaitable<void> Connection::refuse(const Refusal& r, bool too_large, Clock::time_point t0) {
  std::string answer;
  if (too_large) {
    constexpr std::string_view kPublic = "431 Request Header Fields Too Large";
    answer.append("HTTP/1.1 ").append(kPublic).append(kErrorHeaders).append(kPublic);
    co_await out_write(answer);
    if (settings_.access_log) log_access(t0, 431, kPublic.size(), false);
    co_await lingering_close();
    co_return;
  }
  if (source_.failed() || r.kind == RefusalKind::read_failed) {
    close_socket();
    co_return;
  }
  int status = 400;
  switch (r.kind) {
    case RefusalKind::unsupported_te:
      status = 501;
      answer.append("HTTP/1.1 501 ").append(http::status_text(501)).append(kErrorHeaders);
      answer.append("Unsupported transfer encoding");
      break;
    case RefusalKind::named: {
      std::string pub = "400 Bad Request: " + r.text;
      answer.append("HTTP/1.1 ").append(pub).append(kErrorHeaders).append(pub);
      break;
    }
    default:
      answer.append("HTTP/1.1 400 Bad Request").append(kErrorHeaders).append("400 Bad Request");
      break;
  }
  co_await out_write(answer);
  if (settings_.access_log) log_access(t0, status, answer.size() - answer.find(kErrorHeaders) - kErrorHeaders.size(), false);
  co_await plain_close();
}

awaitable<void> Connection::options_answer() {
  Active& a = *act_;
  a.resp.header().set("Content-Length", "0");
  if (a.req.content_length != 0) {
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

awaitable<Connection::Outcome> Connection::serve_one() {
  Active& a = *act_;
  BufferedReader& in = *a.in;
  IncomingRequest& req = a.req;

  const auto t0 = Clock::now();
  stream().set_read_deadline(deadline_after(t0, settings_.header_timeout));
  in.set_allowance(settings_.head_read_limit);
  source_.clear_failed();
  next_seen_ = false;
  if (prev_was_post_) {
    // Some clients send CR LF after a POST body; it is no part of the next request.
    auto pk = co_await in.peek(4);
    std::size_t k = 0;
    while (k < pk.bytes.size() && (pk.bytes[k] == '\r' || pk.bytes[k] == '\n')) ++k;
    in.discard(k);
  }
  Refusal r = co_await read_request_head(in, req, a.framing);
  // Every write of this request, the refusals included, must be done within
  // the write time-out counted from here.
  stream().set_write_deadline(deadline_after(Clock::now(), settings_.write_timeout));
  // Only a head that could not be read is too large: one that was read in
  // full is judged by its checks, even when body bytes right behind it used
  // up the rest of the allowance.
  const bool too_large = r && in.allowance_used_up();
  if (!r) r = check_request_head(req, a.framing);
  if (r) {
    co_await refuse(r, too_large, t0);
    co_return Outcome::closed;
  }
  // Framed by Transfer-Encoding despite a Content-Length: answered, then the
  // connection closes (the answer says so), and nothing after it is read.
  if (a.framing.close_after) req.close = true;
  in.clear_allowance();
  prev_was_post_ = req.method == "POST";
  stream().set_read_deadline(deadline_after(t0, settings_.read_timeout));

  // The request as the handler sees it.
  req.remote_addr = remote_;
  a.req_cancel.emplace();
  a.req_cancel->chain_to(conn_cancel_);
  req.cancel = &*a.req_cancel;
  a.client_gone.emplace();
  a.body.reset(*this, in, a.framing, req.close, &req.trailer);
  req.body = &a.body;
  a.resp.reset(*this, req);

  std::string_view expect = a.framing.facts.has_expect ? req.header.get("Expect") : std::string_view{};
  if (http::first_value_has_token(expect, "100-continue")) {
    if (req.proto_at_least(1, 1) && req.content_length != 0) a.body.expect_continue();
  } else if (!expect.empty()) {
    a.resp.header().set("Connection", "close");
    a.resp.write_header(417);
    co_await a.resp.finish();
    if (settings_.access_log) log_answered(t0, 417);
    co_await plain_close();
    co_return Outcome::closed;
  }

  current_ = true;
  handler_running_ = true;
  if (a.body.at_end()) start_watch();

  bool aborted = false, failed = false;
  std::string failure;
  std::string trace;
  try {
    if (req.method == "OPTIONS" && req.request_target == "*")
      co_await options_answer();
    else
      co_await srv_.handler().serve(a.resp, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
    trace = failure_trace();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
    trace = failure_trace();
  }
  handler_running_ = false;
  a.req_cancel->raise();
  if (a.body.busy()) {
    // A task of the handler still waits for body bytes: the request is over,
    // so that read fails now, and nothing touches the body any more before
    // the answer is finished.
    stream().set_read_deadline(Clock::now() - std::chrono::seconds(1));
    co_await a.body.wait_idle();
  }
  if (failed) log_line("http: panic serving " + remote_ + ": " + failure + "\n" + trace);

  if (handed_over_) {
    // The handler wrote the switch's status line itself.
    if (settings_.access_log) log_answered(t0, 101);
    current_ = false;
    co_return Outcome::taken;
  }
  if (aborted || failed || taken_over_) {
    stop_watch();
    a.resp.drop_buffer();
    if (settings_.access_log) log_answered(t0, 500);
    current_ = false;
    co_await plain_close();
    co_return Outcome::closed;
  }

  co_await a.resp.finish();
  if (settings_.access_log) log_answered(t0, 200);
  current_ = false;
  bool keep = !a.resp.close_after() && a.resp.length_satisfied() && !werr_ && !a.body.early_closed();
  if (!keep) {
    if (a.resp.body_limit_hit() || a.body.early_closed())
      co_await lingering_close();
    else
      co_await plain_close();
    co_return Outcome::closed;
  }
  co_return Outcome::keep;
}

}  // namespace ug::front
