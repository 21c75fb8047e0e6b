/*
 * Reads one request's body from the connection's buffered reader, either up to a declared length
 * or chunk by chunk, and reports its end to the connection once. Handler reads and pipe transfers
 * first check for a closed, ended or busy body, then share the same accounting of bytes and end.
 * Draining skips the closed check, because it runs after the body has been closed. The busy flag
 * stays set across suspensions, so that overlapping reads are refused. A reset must come before
 * each request's first read.
 */
#include "front/body_stream.hpp"

#include <algorithm>
#include <array>

#include "front/output.hpp"
#include "front/response.hpp"

namespace ug::front {
namespace {

// Where drained body bytes go. Shared by every connection of the worker:
// nobody ever looks at them.
std::span<char> discard_sink() {
  thread_local std::array<char, 8192> sink;
  return sink;
}

}  // namespace

void BodyStream::reset(const Links& l, const BodyFraming& f, bool close_flag, http::HeaderMap* trailer) {
  events_ = l.events;
  source_ = l.source;
  out_ = l.out;
  resp_ = l.resp;
  in_ = l.in;
  chunked_.reset();
  if (f.chunked) {
    kind_ = Kind::chunked;
    chunked_.emplace(*in_, trailer);
  } else if (f.length > 0) {
    kind_ = Kind::length;
  } else {
    // Such a body starts out ended, so it never calls body_ended().
    kind_ = Kind::none;
  }
  remaining_ = f.length > 0 ? static_cast<std::uint64_t>(f.length) : 0;
  close_flag_ = close_flag;
  saw_eof_ = kind_ == Kind::none;
  closed_ = close_done_ = early_ = busy_ = false;
  expects_continue_ = continue_sent_ = false;
  idle_.reset();
}

bool BodyStream::could_end_with(std::size_t available) const {
  if (saw_eof_) return true;
  if (closed_) return false;
  if (kind_ == Kind::length) return available >= remaining_;
  // With 500 bytes of the chunk left, 200 available give false and 500 give true, even if later
  // chunks are missing. Between chunks a single byte is enough.
  const std::uint64_t left = chunked_ ? chunked_->chunk_left() : 0;
  return left > 0 ? available >= left : available > 0;
}

awaitable<void> BodyStream::wait_idle() {
  // Checked again after each wake, since another read may have begun before this task ran.
  while (busy_) {
    idle_.emplace();
    co_await idle_->wait();
    idle_.reset();
  }
}

awaitable<ReadResult> BodyStream::read(std::span<char> buf) {
  if (closed_) co_return ReadResult{0, false, Error::other("http: invalid Read on closed Body")};
  if (buf.empty()) co_return ReadResult{};
  if (saw_eof_) co_return ReadResult{0, true, {}};
  if (busy_) co_return ReadResult{0, false, Error::other("http: concurrent Read on request body")};
  // The interim answer goes out only before the final head: after it, the
  // client already knows what became of its request.
  if (expects_continue_ && !continue_sent_ && !resp_->taken_over() && !resp_->head_written()) {
    continue_sent_ = true;
    // Marked busy while the interim answer is written, so a second read cannot slip in ahead of
    // this one.
    busy_ = true;
    co_await out_->write_continue();
    busy_ = false;
    if (idle_) idle_->raise();
    // The body may have been closed while the write was suspended.
    if (closed_) co_return ReadResult{0, false, Error::other("http: invalid Read on closed Body")};
  }
  co_return co_await read_tracked(buf);
}

awaitable<ReadResult> BodyStream::read_tracked(std::span<char> buf) {
  if (saw_eof_) co_return ReadResult{0, true, {}};
  busy_ = true;
  ReadResult r;
  if (kind_ == Kind::length) {
    // Never asks for more than the body has left, so bytes of a following request stay in the
    // reader.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf.size()));
    r = co_await in_->read(buf.first(want));
    count_length_read(r);
  } else if (kind_ == Kind::chunked) {
    r = co_await chunked_->read(buf);
  } else {
    r.end = true;
  }
  read_done(r);
  co_return r;
}

// With 100 bytes remaining, a read of 100 sets the end without waiting for the stream to finish;
// 40 bytes and a stream end leave 60 missing and become an error. Bytes that arrive along with an
// error are still counted.
void BodyStream::count_length_read(ReadResult& r) {
  remaining_ -= r.n;
  if (r.err) return;
  if (remaining_ == 0) {
    r.end = true;
  } else if (r.end) {
    r.end = false;
    r.err = Error::other("unexpected EOF");
  }
}

void BodyStream::read_done(const ReadResult& r) {
  // Cleared before the waiter is raised, or wait_idle() would find the body still busy and wait
  // again.
  busy_ = false;
  if (idle_) idle_->raise();
  if (r.end && !saw_eof_) {
    saw_eof_ = true;
    events_->body_ended();
  }
}

SpliceReader* BodyStream::splice_reader() {
  if (kind_ != Kind::length || closed_ || busy_ || saw_eof_) return nullptr;
  // A pipe transfer reads the socket directly, so bytes already buffered would be overtaken.
  if (remaining_ < static_cast<std::uint64_t>(kMinBytes) || in_->buffered() > 0) return nullptr;
  // splice_into() sends no interim answer; an ordinary read has to do that first.
  if (expects_continue_ && !continue_sent_) return nullptr;
  return this;
}

awaitable<ReadResult> BodyStream::splice_into(SplicePipe& p, std::size_t max) {
  if (closed_) co_return ReadResult{0, false, Error::other("http: invalid Read on closed Body")};
  if (saw_eof_) co_return ReadResult{0, true, {}};
  if (busy_) co_return ReadResult{0, false, Error::other("http: concurrent Read on request body")};
  busy_ = true;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, max));
  ReadResult r = co_await source_->splice_into(p, want);
  count_length_read(r);
  read_done(r);
  co_return r;
}

awaitable<DiscardOutcome> BodyStream::discard(std::size_t max) {
  DiscardOutcome out;
  while (out.n < max) {
    auto sink = discard_sink();
    // A max of 10000 allows at most 8192 bytes in the first read, then 1808.
    ReadResult r = co_await read_tracked(sink.first(std::min(sink.size(), max - out.n)));
    out.n += r.n;
    if (r.err) {
      out.err = std::move(r.err);
      break;
    }
    if (r.end) {
      out.ended = true;
      break;
    }
  }
  co_return out;
}

awaitable<void> BodyStream::complete_close(std::size_t limit) {
  closed_ = true;
  // The closing work runs once per request; later calls return at once.
  if (close_done_) return {};
  close_done_ = true;
  if (at_end()) return {};
  if (busy_) {
    // Someone is still reading it: leave it alone; the connection cannot
    // carry another request.
    early_ = true;
    return {};
  }
  // No trailer to wait for and the connection closes anyway: nothing gained
  // by reading on.
  if (kind_ == Kind::length && close_flag_) return {};
  // A body that is still far from its end is not worth draining: close instead.
  if (kind_ == Kind::length && remaining_ > limit) {
    early_ = true;
    return {};
  }
  return drain_on_close(limit);
}

awaitable<void> BodyStream::drain_on_close(std::size_t limit) {
  DiscardOutcome d = co_await discard(limit);
  // Using up the whole limit counts as an early close, after which the connection is not kept.
  if (d.n == limit) early_ = true;
}

}  // namespace ug::front
