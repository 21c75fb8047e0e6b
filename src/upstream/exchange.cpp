#include "upstream/exchange.hpp"

#include "core/spares.hpp"
#include "core/splice.hpp"
#include "core/waker.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/chunked.hpp"
#include "http/header_map.hpp"
#include "upstream/client.hpp"
#include "upstream/gzip_body.hpp"
#include "upstream/message.hpp"
#include "upstream/proxy.hpp"

namespace ug::upstream {

namespace {

Error prefixed(std::string_view text) {
  std::string t(kClientPrefix);
  t.append(": ").append(text);
  return Error::other(std::move(t));
}

// Shared by the answer reading (the caller's coroutine, then the body) and
// the request writing; everything runs on the connection's worker, and the
// exchange never leaves it, so its count is a plain integer (rc.hpp).
//
// The pool and the settings belong to the client, which outlives every
// exchange and answer body it starts, so they are plain pointers: a request
// that stays on its worker changes no shared count.
struct Exchange : RcObject, CachedNew {
  Exchange(Pool& p, Rc<Conn> conn, const Settings& st) : pool(&p), c(std::move(conn)), s(&st) {}

  Pool* pool;
  Rc<Conn> c;
  const Settings* s;
  Cancel::Subscription cancel_sub;
  bool offer_gzip = false;
  // The connection's counts when the exchange began.
  std::uint64_t written_before = 0;
  std::uint64_t read_before = 0;

  Writing writing = Writing::sending;
  Error write_err;  // why the writing failed (Writing::failed, body_failed)
  // Woken when the writing ends.
  Waker writer_wait;
  // The final answer head is in: from then on a failed writing costs only
  // the reuse (before it, it ends the exchange).
  bool head_in = false;

  // Expect-continue: the writer holds the body back while `waiting`.
  enum class Cont { none, waiting, go, stop };
  Cont cont = Cont::none;
  Waker cont_timer;  // the expect-continue wait

  bool writer_running() const { return writing == Writing::sending || writing == Writing::reading_body; }

  void release_body_wait(Cont to) {
    if (cont == Cont::waiting) {
      cont = to;
      cont_timer.notify();
    }
  }

  void on_cancel() {
    c->cancel();
    release_body_wait(Cont::stop);
  }

  // True when the writing has ended within `limit`.
  awaitable<bool> wait_writer(std::chrono::milliseconds limit) {
    if (!writer_running()) co_return true;
    co_await writer_wait.wait(Loop::current()->now() + limit);
    co_return !writer_running();
  }
  awaitable<void> wait_writer_end() {
    while (writer_running()) co_await writer_wait.wait();
  }
  // The answer was given up while the writing ran: it lets go of the
  // request and its body.
  void abandon_writer() {
    if (writer_running()) writing = Writing::abandoned;
  }
  // Once the connection is closed: a writer on the socket fails at once and
  // is waited for; one waiting for the client's next body bytes may wait
  // long (a paused upload), so the answer or the failure goes out without
  // it, and when that read completes the writer touches neither the request
  // nor its body again.
  awaitable<void> let_writer_go() {
    if (writing == Writing::reading_body) writing = Writing::abandoned;
    co_await wait_writer_end();
  }
  // A read of the request body starts, and has ended: false when the writer
  // was let go meanwhile.
  void enter_body_read() { writing = Writing::reading_body; }
  bool back_from_body_read() {
    if (writing == Writing::abandoned) return false;
    writing = Writing::sending;
    return true;
  }
  // A closed connection takes no more body: the next write could only fail,
  // and the read could wait long for a paused client.
  Error stop_reading() const { return c->broken() ? c->io_error("write", EBADF) : Error{}; }
};

struct WriteOutcome {
  Error err;
  bool from_body = false;
};

// What the writing needs from the request, taken before its first
// suspension: once the answer body has been dropped early, the caller's
// request may be gone while a body read is still finishing.
struct Upload {
  Reader* body = nullptr;
  Framing framing = Framing::none;
  std::int64_t length = 0;
  std::string last_chunk;  // chunked: the last chunk and the trailer
};

awaitable<WriteOutcome> write_chunked_body(Exchange& x, Upload& up, std::span<char> piece) {
  Conn& c = *x.c;
  Reader& body = *up.body;
  while (true) {
    if (Error e = x.stop_reading()) co_return WriteOutcome{std::move(e), false};
    x.enter_body_read();
    ReadResult rr = co_await body.read(piece);
    if (!x.back_from_body_read()) co_return WriteOutcome{};
    if (rr.n > 0) {
      char line[http::kMaxChunkSizeLine];
      std::size_t ln = http::format_chunk_size_line(rr.n, line);
      iovec bufs[3] = {{line, ln}, {piece.data(), rr.n}, {const_cast<char*>("\r\n"), 2}};
      if (Error e = co_await c.write(bufs)) co_return WriteOutcome{std::move(e), false};
    }
    if (rr.err) co_return WriteOutcome{std::move(rr.err), true};
    if (rr.end) break;
  }
  Error err = co_await c.write(up.last_chunk);
  co_return WriteOutcome{std::move(err), false};
}

awaitable<WriteOutcome> write_sized_body(Exchange& x, Upload& up, std::span<char> piece) {
  Conn& c = *x.c;
  Reader& body = *up.body;
  std::int64_t remaining = up.length;
  bool ended = false;
  // A body the client sends with a declared length moves socket to pipe to
  // socket where it can, in the same pieces.
  std::optional<SplicePipe> pipe;
  while (remaining > 0) {
    if (Error e = x.stop_reading()) co_return WriteOutcome{std::move(e), false};
    SpliceReader* sr = body.splice_reader();
    if (sr && !pipe) pipe.emplace();
    bool spliced = sr && pipe->ok();
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, spliced ? kSplicePiece : piece.size()));
    x.enter_body_read();
    ReadResult rr;
    if (spliced)
      rr = co_await sr->splice_into(*pipe, want);
    else
      rr = co_await body.read(piece.first(want));
    if (!x.back_from_body_read()) co_return WriteOutcome{};
    if (rr.n > 0) {
      remaining -= static_cast<std::int64_t>(rr.n);
      Error e;
      if (spliced)
        e = co_await c.splice_write(*pipe, rr.n);
      else
        e = co_await c.write(std::string_view(piece.data(), rr.n));
      if (e) co_return WriteOutcome{std::move(e), false};
    }
    if (rr.err) co_return WriteOutcome{std::move(rr.err), true};
    if (rr.end) {
      ended = true;
      break;
    }
  }
  if (remaining > 0) {
    co_return WriteOutcome{Error::other("http: ContentLength=" + std::to_string(up.length) + " with Body length " +
                                        std::to_string(up.length - remaining)),
                           true};
  }
  // Whatever the body yields beyond the declared length is read and dropped.
  while (!ended && x.writing != Writing::abandoned && !c.broken()) {
    x.enter_body_read();
    ReadResult rr = co_await body.read(piece);
    if (!x.back_from_body_read()) break;
    if (rr.err || rr.end) break;
  }
  co_return WriteOutcome{};
}

awaitable<WriteOutcome> write_body(Exchange& x, Upload& up) {
  Conn& c = *x.c;
  if (x.cont == Exchange::Cont::waiting) {
    co_await x.cont_timer.wait(Loop::current()->now() + x.s->expect_continue_timeout);
    x.release_body_wait(Exchange::Cont::go);  // the wait ran out: send anyway
    if (x.cont == Exchange::Cont::stop || c.broken()) co_return WriteOutcome{};
  }
  std::span<char> piece = c.piece();
  if (up.framing == Framing::chunked) co_return co_await write_chunked_body(x, up, piece);
  co_return co_await write_sized_body(x, up, piece);
}

Upload take_upload(const Request& r, RequestPlan& plan) {
  return Upload{r.body, plan.framing, r.content_length, std::move(plan.last_chunk)};
}

// The end of the writing, however it went.
void writing_ended(Exchange& x, Upload& up, WriteOutcome out) {
  const bool abandoned = x.writing == Writing::abandoned;
  if (up.body && !abandoned) up.body->close();
  x.write_err = std::move(out.err);
  if (!abandoned) x.writing = !x.write_err ? Writing::sent : out.from_body ? Writing::body_failed : Writing::failed;
  if (!x.write_err && !abandoned && x.s->stall_timeout.count() > 0) x.c->stream().set_read_stall(x.s->stall_timeout);
  // Before the answer head, a failed writing ends the exchange; after it,
  // the answer is still read and only the reuse is lost.
  if (x.write_err && !x.head_in) x.c->close("write failed");
  x.writer_wait.notify();
}

// The head is in the connection's write buffer, its first `sent` bytes
// already on their way.
awaitable<void> write_request(Rc<Exchange> x, Upload up, std::size_t sent) {
  Conn& c = *x->c;
  // The head leaves on its own, so the upstream has it while the client's
  // body is still on its way.
  WriteOutcome out;
  out.err = co_await c.write(std::string_view(c.wbuf()).substr(sent));
  if (!out.err && up.body && x->writing != Writing::abandoned) out = co_await write_body(*x, up);
  writing_ended(*x, up, std::move(out));
}

// The one way a connection leaves an exchange that got its answer: the
// pool takes it back with what the exchange knows, after the writing has
// had a short while to end where a reuse hangs on it; a connection the pool
// closes lets its writer go.
//
// Mostly the writing is over by then (a request without a body left in
// one write): the release is a plain call, and true. False when the writing
// still runs: then release_after_writer() does the rest.
bool release_conn(Exchange& x, bool answer_allows_reuse) {
  x.cancel_sub.reset();
  if (x.writer_running()) return false;
  // A connection the pool closes here has no writer left to let go.
  (void)x.pool->take_back(x.c, LastExchange{answer_allows_reuse, x.writing == Writing::sent});
  return true;
}
awaitable<void> release_after_writer(Exchange& x, bool answer_allows_reuse) {
  if (answer_allows_reuse && x.c->intact() && x.writer_running())
    (void)co_await x.wait_writer(x.s->write_wait_before_reuse);
  const LastExchange last{answer_allows_reuse, x.writing == Writing::sent};
  if (!x.pool->take_back(x.c, last)) co_await x.let_writer_go();
}

// --- answer bodies --------------------------------------------------------

class EmptyBody final : public Reader, public CachedNew {
 public:
  awaitable<ReadResult> read(std::span<char>) override { co_return ReadResult{0, true, {}}; }
};

const Error& closed_body_error() {
  static const Error e = Error::other("http: read on closed response body");
  return e;
}

// A body read from the connection: at its end the connection goes back to
// the pool (when reusable) before the read returns; closed or dropped
// before its end, the connection is closed, never drained.
class ExchangeBody : public Reader, public CachedNew {
 public:
  ExchangeBody(Rc<Exchange> x, bool reusable) : x_(std::move(x)), reusable_(reusable) {}
  ~ExchangeBody() override { abandon(); }
  void close() override {
    closed_ = true;
    abandon();
  }
  // A decoder on top decides when the body has really ended: the end of
  // these bytes then leaves the connection alone until finish() runs.
  void defer_end() { defer_ = true; }
  awaitable<void> finish() {
    if (release_once() && !release_conn(*x_, reusable_)) co_await release_after_writer(*x_, reusable_);
  }

 protected:
  // True once: the connection is released now. At the body's end that is
  // unless a decoder on top decides (release_due).
  bool release_once() { return !std::exchange(released_, true); }
  bool release_due() { return !defer_ && release_once(); }
  // At the body's end: true when the release has to wait for the writing
  // (release_after_writer), false when it is done or not due.
  bool release_waits() { return release_due() && !release_conn(*x_, reusable_); }
  void abandon() {
    if (released_) return;
    released_ = true;
    x_->abandon_writer();
    x_->cancel_sub.reset();
    x_->release_body_wait(Exchange::Cont::stop);
    x_->c->close("body closed");
  }
  Conn& conn() { return *x_->c; }

  // One move of at most `want` raw bytes from the socket into the pipe,
  // waiting for the socket when it has nothing: n 0 and no error at the end
  // of the stream.
  struct Spliced {
    std::size_t n = 0;
    Error err;
  };
  awaitable<Spliced> splice_raw(SplicePipe& p, std::size_t want) {
    ReadResult r = co_await conn().splice_read(p, want);
    co_return Spliced{r.n, std::move(r.err)};
  }

  Rc<Exchange> x_;
  bool reusable_;
  bool released_ = false;
  bool closed_ = false;
  bool done_ = false;
  bool defer_ = false;
};

class LengthBody final : public ExchangeBody, public SpliceReader {
 public:
  LengthBody(Rc<Exchange> x, bool reusable, std::int64_t n)
      : ExchangeBody(std::move(x), reusable), remaining_(n) {}

  // Raw bytes straight from the socket, once the read buffer is empty.
  SpliceReader* splice_reader() override {
    if (closed_ || failed_ || done_ || remaining_ < kMinBytes || conn().held() > 0) return nullptr;
    return this;
  }

  std::uint64_t run_length() const override { return static_cast<std::uint64_t>(remaining_); }

  awaitable<ReadResult> splice_into(SplicePipe& p, std::size_t max) override {
    if (closed_) co_return ReadResult{0, false, closed_body_error()};
    if (failed_) co_return ReadResult{0, false, err_};
    if (done_) co_return ReadResult{0, true, {}};
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, max));
    Spliced sp = co_await splice_raw(p, want);
    if (sp.err) co_return fail(std::move(sp.err));
    if (sp.n == 0) co_return fail(Error::other("unexpected EOF"));
    remaining_ -= static_cast<std::int64_t>(sp.n);
    if (remaining_ == 0) {
      if (release_waits()) co_await release_after_writer(*x_, reusable_);
      done_ = true;
      co_return ReadResult{sp.n, true, {}};
    }
    co_return ReadResult{sp.n, false, {}};
  }

  awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, false, closed_body_error()};
    if (failed_) co_return ReadResult{0, false, err_};
    if (done_) co_return ReadResult{0, true, {}};
    if (buf.empty()) co_return ReadResult{};
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining_, buf.size()));
    ReadResult rr;
    // What came with the head (in the read buffer and its read-ahead) is
    // taken in one go, so an answer that arrived with one read is passed on
    // as one piece.
    if (!conn().read_held(buf.first(want), rr)) rr = co_await conn().in().read(buf.first(want));
    remaining_ -= static_cast<std::int64_t>(rr.n);
    if (remaining_ == 0) {
      if (release_waits()) co_await release_after_writer(*x_, reusable_);
      done_ = true;
      co_return ReadResult{rr.n, true, {}};
    }
    if (rr.err || rr.end) {
      failed_ = true;
      err_ = rr.err ? std::move(rr.err) : Error::other("unexpected EOF");
      abandon();
      co_return ReadResult{rr.n, false, err_};
    }
    co_return ReadResult{rr.n, false, {}};
  }

 private:
  ReadResult fail(Error e) {
    failed_ = true;
    err_ = std::move(e);
    abandon();
    return ReadResult{0, false, err_};
  }

  std::int64_t remaining_;
  bool failed_ = false;
  Error err_;
};

class ChunkedBody final : public ExchangeBody, public SpliceReader {
 public:
  ChunkedBody(Rc<Exchange> x, bool reusable, http::HeaderMap* trailer)
      : ExchangeBody(std::move(x), reusable), dec_(x_->c->in(), trailer) {}
  awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, false, closed_body_error()};
    if (done_) co_return ReadResult{0, true, {}};
    ReadResult rr = co_await dec_.read(buf);
    if (rr.err) {
      abandon();
    } else if (rr.end) {
      if (release_waits()) co_await release_after_writer(*x_, reusable_);
      done_ = true;
    }
    co_return rr;
  }

  // The data of a large chunk comes straight from the socket once nothing
  // received is held (read buffer and read-ahead); size lines, the ends of
  // chunks and the trailer go through the decoder.
  SpliceReader* splice_reader() override {
    if (closed_ || done_ || dec_.raw_left() < static_cast<std::uint64_t>(kMinBytes) || conn().ahead() > 0)
      return nullptr;
    return this;
  }
  std::uint64_t run_length() const override { return dec_.raw_left(); }

  awaitable<ReadResult> splice_into(SplicePipe& p, std::size_t max) override {
    if (closed_) co_return ReadResult{0, false, closed_body_error()};
    if (done_) co_return ReadResult{0, true, {}};
    std::uint64_t left = dec_.raw_left();
    // Not inside raw chunk data (a size line or held bytes come first): the
    // caller reads the usual way.
    if (left == 0 || conn().ahead() > 0) co_return ReadResult{};
    Spliced sp = co_await splice_raw(p, static_cast<std::size_t>(std::min<std::uint64_t>(left, max)));
    if (sp.err) {
      abandon();
      co_return ReadResult{0, false, std::move(sp.err)};
    }
    ReadResult rr = dec_.took_raw(sp.n);
    if (rr.err) abandon();
    co_return rr;
  }

 private:
  http::ChunkedReader dec_;
};

class UntilCloseBody final : public ExchangeBody {
 public:
  using ExchangeBody::ExchangeBody;
  awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, false, closed_body_error()};
    if (done_) co_return ReadResult{0, true, {}};
    ReadResult rr;
    if (!conn().read_held(buf, rr)) rr = co_await conn().in().read(buf);
    if (rr.err) {
      abandon();
    } else if (rr.end) {
      if (release_waits()) co_await release_after_writer(*x_, reusable_);
      done_ = true;
    }
    co_return rr;
  }
};

// After a protocol switch: the connection as a two-way byte stream that
// belongs to the caller. Bytes that came with the answer head are read first.
class SwitchStream final : public Reader, public Writer, public CachedNew {
 public:
  explicit SwitchStream(Rc<Conn> c) : c_(std::move(c)) {}
  ~SwitchStream() override { c_->close("switch closed"); }
  awaitable<ReadResult> read(std::span<char> buf) override { co_return co_await c_->in().read(buf); }
  awaitable<WriteResult> write(std::span<const char> buf) override {
    auto before = c_->bytes_written();
    Error e = co_await c_->write(std::string_view(buf.data(), buf.size()));
    co_return WriteResult{static_cast<std::size_t>(c_->bytes_written() - before), std::move(e)};
  }
  void close() override { c_->close("switch closed"); }

 private:
  Rc<Conn> c_;
};

}  // namespace

void Response::reset() {
  status = 0;
  status_text.clear();
  proto.assign("HTTP/1.1", 8);
  proto_major = proto_minor = 1;
  header.clear();
  body.reset();
  trailer.clear();
  content_length = -1;
  chunked = close = uncompressed = false;
}

namespace {
// Answer objects kept in the worker's spares.
using SpareResponses = SpareShelf<Response, 16>;
}  // namespace

std::unique_ptr<Response> new_response() {
  if (Response* r = SpareResponses::take()) return std::unique_ptr<Response>(r);
  return std::make_unique<Response>();
}

void recycle(std::unique_ptr<Response> r) {
  if (!r) return;
  r->reset();
  SpareResponses::give(r.release());
}

namespace {

// The exchange set up on the connection.
Rc<Exchange> begin_exchange(Pool& pool, Rc<Conn> conn, Request& r, const Settings& s) {
  auto x = make_rc<Exchange>(pool, std::move(conn), s);
  Conn& c = *x->c;
  if (r.cancel) {
    // The subscription belongs to the exchange and ends with it: the
    // callback never sees a destroyed exchange, and holds it while it runs.
    r.cancel->on_raise(x->cancel_sub, [p = x.get()] {
      Rc<Exchange> keep(p);
      keep->on_cancel();
    });
  }
  x->written_before = c.bytes_written();
  x->read_before = c.bytes_read() + c.held();
  c.start_answer();
  if (s.stall_timeout.count() > 0) {
    // The answer's pauses count once the request is out (writing_ended); an
    // upstream is not to answer while the client's body is still coming.
    c.stream().set_read_stall({});
    c.stream().set_write_stall(s.stall_timeout);
  }
  return x;
}

// Stage 1, the request written. Writing and reading run side by side: an
// answer that comes before the whole request has left is received while the
// body is still being sent. A request without a body whose head leaves in
// one go needs no writer of its own.
void send_request(const Rc<Exchange>& x, const Request& r) {
  Conn& c = *x->c;
  std::string& head = c.wbuf();
  head.clear();
  RequestPlan plan = plan_request(r, head);
  x->offer_gzip = plan.offer_gzip;
  if (plan.wants_continue) x->cont = Exchange::Cont::waiting;
  Upload up = take_upload(r, plan);
  std::size_t sent = 0;
  Error now_err;
  if (!up.body && c.write_now(head, sent, now_err)) {
    writing_ended(*x, up, WriteOutcome{std::move(now_err), false});
  } else {
    c.home()->spawn(write_request(x, std::move(up), sent));
  }
}

// Stage 2, the final answer head read (message.cpp: interim answers read
// past, a 100 lets a held-back body go). A plain call that hands back the
// reading itself.
awaitable<Error> read_final_answer_head(Exchange& x, Response& resp, std::string_view method, FinalHeadRead& h) {
  h.max_bytes = x.s->max_response_header_bytes;
  h.max_interim = x.s->max_interim_answers;
  h.on_continue = [](void* p) { static_cast<Exchange*>(p)->release_body_wait(Exchange::Cont::go); };
  h.ctx = &x;
  return read_final_head(x.c->in(), resp, method, h);
}

// No final head: the connection is closed, the writing let go, and the
// facts decide what the caller sees.
awaitable<Attempt> give_up(Exchange& x, Error err, const FinalHeadRead& h) {
  Conn& c = *x.c;
  FailureFacts f;
  f.answer_untouched = c.bytes_read() + c.held() == x.read_before && !c.canceled();
  c.close("answer failed");
  x.release_body_wait(Exchange::Cont::stop);
  co_await x.let_writer_go();
  x.cancel_sub.reset();
  f.read_err = h.too_many_interim ? prefixed(err.text) : std::move(err);
  f.canceled = c.canceled();
  f.head_too_large = h.too_large;
  f.request_untouched = c.bytes_written() == x.written_before;
  f.writing = x.writing;
  f.write_err = x.write_err;
  f.write_refused = c.write_refused();
  f.max_head_bytes = x.s->max_response_header_bytes;
  co_return failure_outcome(f);
}

// The answer's body stream for its framing, decoded when the answer is the
// gzip the client offered on the caller's behalf.
std::unique_ptr<Reader> choose_body(const Rc<Exchange>& x, Response& resp, BodyKind kind, bool reusable) {
  std::unique_ptr<ExchangeBody> body;
  switch (kind) {
    case BodyKind::length:
      body = std::make_unique<LengthBody>(x, reusable, resp.content_length);
      break;
    case BodyKind::chunked:
      body = std::make_unique<ChunkedBody>(x, reusable, &resp.trailer);
      break;
    default:
      body = std::make_unique<UntilCloseBody>(x, false);
      break;
  }
  if (!x->offer_gzip || !http::equal_fold(resp.header.get(http::WellKnown::content_encoding), "gzip")) return body;
  resp.header.erase(http::WellKnown::content_encoding);
  resp.header.erase(http::WellKnown::content_length);
  resp.content_length = -1;
  resp.uncompressed = true;
  // A corrupt member fails the body even when its framing was intact, so
  // the connection waits for the decoder's verdict.
  body->defer_end();
  ExchangeBody* inner = body.get();
  return std::make_unique<GzipReader>(std::move(body), [inner]() -> awaitable<void> { co_await inner->finish(); });
}

// What the final head says of the connection.
struct HeadVerdict {
  bool is_switch = false;  // a protocol switch: the connection goes with the answer
  bool reusable = false;   // another exchange may follow on it
};

// The final head is in: the expect-continue wait ends (a body still held
// back stays home), and the head's rules decide the connection's future.
HeadVerdict take_final_head(Exchange& x, const Request& r, const Response& resp) {
  x.head_in = true;
  const bool body_withheld = x.cont == Exchange::Cont::waiting;
  x.release_body_wait(Exchange::Cont::stop);
  HeadVerdict v;
  v.is_switch = resp.status == 101 && http::list_has_token(resp.header, "Connection", "Upgrade") &&
                !resp.header.get(http::WellKnown::upgrade).empty();
  v.reusable = !resp.close && !r.close && resp.status >= 200 && !v.is_switch && !body_withheld;
  return v;
}

// A protocol switch: the connection becomes the answer's two-way stream,
// with no time limit of its own, once the request has left.
awaitable<void> switch_over(Rc<Exchange> x, Response& resp) {
  Conn& c = *x->c;
  if (x->s->stall_timeout.count() > 0) {
    c.stream().set_read_stall({});
    c.stream().set_write_stall({});
  }
  x->cancel_sub.reset();
  co_await x->wait_writer_end();
  resp.body = std::make_unique<SwitchStream>(x->c);
}

}  // namespace

Attempt failure_outcome(const FailureFacts& f) {
  const bool body_failed = f.writing == Writing::body_failed && f.write_err;
  // A write the socket refused came first even when its completion was
  // seen after the read's: the kernel reports a reset once, to whichever
  // call asks first, and the other then sees a plain end of stream.
  const bool write_first = f.write_err && !body_failed && f.write_refused;
  Attempt a;
  if (f.canceled) {
    a.err = Error::canceled();
  } else if (f.read_err.is_stalled()) {
    // Never retried: the upstream took the request and went quiet.
    a.err = Error::stalled(std::string(kClientPrefix) + ": timeout awaiting response headers");
  } else if (f.write_err.is_stalled() || body_failed) {
    a.err = f.write_err;
  } else if (write_first) {
    if (f.request_untouched) {
      a.err = f.write_err;
      a.cls = FailureClass::nothing_written;
    } else {
      a.err = prefixed("HTTP/1.x transport connection broken: " + f.write_err.text);
    }
  } else if (f.head_too_large) {
    a.err = prefixed("server response headers exceeded " + std::to_string(f.max_head_bytes) + " bytes; aborted");
  } else if (f.answer_untouched) {
    a.err = f.read_err.is_eof() ? Error::eof() : f.read_err;
    a.cls = f.request_untouched ? FailureClass::nothing_written : FailureClass::first_byte;
  } else {
    a.err = f.read_err.is_eof() ? Error::other("unexpected EOF") : f.read_err;
  }
  return a;
}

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

// The attempts run in this one coroutine, stage by stage, with no task of
// their own: a request that takes an idle connection and whose answer head
// comes in one read suspends once, here.
awaitable<RoundTrip> run_exchange(Pool& pool, Request& r, const Settings& s) {
  while (true) {
    if (r.cancel && r.cancel->raised()) co_return RoundTrip{nullptr, Error::canceled()};
    if (auto refusal = proxy_refusal()) co_return RoundTrip{nullptr, std::move(*refusal)};
    // An idle connection of this worker needs no task; the rest of the
    // ways to a connection may wait.
    DialResult d;
    d.conn = pool.take_idle();
    if (!d.conn) d = co_await pool.obtain(r.cancel);
    if (d.err) co_return RoundTrip{nullptr, std::move(d.err)};
    // Only a connection that has served before may have gone stale under
    // us; a failure on a fresh one is the upstream's answer.
    const bool was_reused = d.conn->served_before();
    Rc<Exchange> x = begin_exchange(pool, std::move(d.conn), r, s);
    // The requests of a batch of tasks leave together after its reads.
    if (Loop& l = *x->c->home(); l.sends_wait()) co_await l.later_first();
    send_request(x, r);
    auto resp = new_response();
    FinalHeadRead head;
    if (Error err = co_await read_final_answer_head(*x, *resp, r.method, head)) {
      Attempt a = co_await give_up(*x, std::move(err), head);
      if (!was_reused || !should_retry(r, a.cls)) co_return RoundTrip{nullptr, std::move(a.err)};
      continue;
    }
    // Stage 3, the body chosen and handed over with the head: a switched
    // protocol takes the connection along, an answer without a body releases
    // it now (stage 4), any other leaves that to its body.
    const HeadVerdict v = take_final_head(*x, r, *resp);
    if (v.is_switch) {
      co_await switch_over(std::move(x), *resp);
    } else if (head.kind == BodyKind::none) {
      if (!release_conn(*x, v.reusable)) co_await release_after_writer(*x, v.reusable);
      resp->body = std::make_unique<EmptyBody>();
    } else {
      resp->body = choose_body(x, *resp, head.kind, v.reusable);
    }
    co_return RoundTrip{std::move(resp), Error{}};
  }
}

}  // namespace ug::upstream
