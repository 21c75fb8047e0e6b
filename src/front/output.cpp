#include "front/output.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/log.hpp"
#include "core/syserr.hpp"

namespace ug::front {

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

void Output::record_failure(const IoOutcome& o) {
  if (werr_) return;
  RequestEnd why = RequestEnd::client_gone;
  if (o.timed_out) {
    const bool stalled = s_.write_stalled();
    why = stalled ? RequestEnd::stall_timeout : RequestEnd::write_timeout;
    werr_ = Error::timeout(events_.error_text("write", "i/o timeout"));
    // A client that stops reading, cut by the stall limit: unlike the plain
    // write time-out, which only bounds an answer's time, this says the
    // client itself stalled, and it is told.
    if (stalled) log_line("http: stall timeout writing the answer: " + werr_.text);
  } else {
    werr_ = Error::other(events_.error_text("write", sys_error_text(o.closed ? EBADF : o.err)));
  }
  events_.write_failed(why);
}

void BodyCount::note_body_run(std::uint64_t from) {
  if (nruns_ > 0 && runs_[nruns_ - 1].to == from) {
    runs_[nruns_ - 1].to = given_;
    return;
  }
  runs_[nruns_++] = Run{from, given_};
}

void BodyCount::drop_taken_runs() {
  std::size_t k = 0;
  while (k < nruns_ && runs_[k].to <= taken_) ++k;
  std::copy(runs_.begin() + static_cast<std::ptrdiff_t>(k), runs_.begin() + static_cast<std::ptrdiff_t>(nruns_),
            runs_.begin());
  nruns_ -= k;
}

std::uint64_t BodyCount::delivered() const {
  std::uint64_t left = 0;
  for (std::size_t k = 0; k < nruns_; ++k)
    if (runs_[k].to > taken_) left += runs_[k].to - std::max(runs_[k].from, taken_);
  return body_given_ - left;
}

void Output::start_answer() {
  // Whatever an earlier answer left unsent never goes out now.
  buf_->count.reset();
}

// Tasks of one request may write at the same time (the interim answer from
// a body read, the answer from the handler): one socket write at a time, and
// the output buffer is not touched while its bytes are on their way.
awaitable<void> Output::lock() {
  while (writing_) {
    auto& idle = buf_->writes_idle;
    if (!idle) idle.emplace();
    co_await idle->wait();
  }
  writing_ = true;
}

void Output::unlock() {
  writing_ = false;
  auto& idle = buf_->writes_idle;
  if (idle) {
    idle->raise();
    idle.reset();
  }
}

bool Output::buffer(std::string_view bytes, bool body) {
  OutputBuffer& a = *buf_;
  if (writing_ || werr_ || a.count.runs_full(body)) return false;
  if (a.len + bytes.size() > OutputBuffer::kSize) return false;
  std::memcpy(a.bytes.data() + a.len, bytes.data(), bytes.size());
  a.len += bytes.size();
  a.count.given(bytes.size(), body);
  return true;
}

awaitable<Error> Output::write(std::string_view bytes, bool body) {
  if (writing_) co_await lock();
  else writing_ = true;
  if (werr_) {
    unlock();
    co_return werr_;
  }
  OutputBuffer& a = *buf_;
  if (a.len + bytes.size() <= OutputBuffer::kSize && !a.count.runs_full(body)) {
    std::memcpy(a.bytes.data() + a.len, bytes.data(), bytes.size());
    a.len += bytes.size();
    a.count.given(bytes.size(), body);
    unlock();
    co_return Error{};
  }
  // Too much for the buffer: what it holds and the new bytes leave in one
  // gathered write.
  std::array<iovec, 2> bufs{iovec{a.bytes.data(), a.len},
                            iovec{const_cast<char*>(bytes.data()), bytes.size()}};
  if (a.count.runs_full(body)) {
    // The last run takes these bytes too only when they adjoin it; else the
    // buffer goes out first, which frees every run.
    if (!a.count.last_run_adjoins()) {
      IoOutcome o = co_await s_.write_all(std::span<const char>(a.bytes.data(), a.len));
      a.count.took(o.n);
      a.len = 0;
      bufs[0].iov_len = 0;
      if (o) {
        record_failure(o);
        unlock();
        co_return werr_;
      }
    }
  }
  a.count.given(bytes.size(), body);
  IoOutcome o = co_await s_.write_all(std::span<const iovec>(bufs));
  a.count.took(o.n);
  a.len = 0;
  if (o) record_failure(o);
  unlock();
  co_return werr_;
}

awaitable<Error> Output::flush() {
  if (buf_ == nullptr) co_return werr_;
  if (writing_) co_await lock();
  else writing_ = true;
  OutputBuffer& a = *buf_;
  if (!werr_ && a.len > 0) {
    // The answer's last bytes (a body that fitted the buffer) leave with
    // the other sends of the batch. A write that overflows the buffer does
    // not wait: its answer may still hold an upstream connection, which
    // other requests of the batch would then miss in the pool.
    if (s_.loop().sends_wait()) co_await s_.loop().later();
    // Most flushes go out in one call that does not wait: no task for it.
    const std::span<const char> out(a.bytes.data(), a.len);
    IoOutcome o;
    bool yield = false;
    if (!s_.write_now(out, o, yield)) {
      const std::size_t sent = o.n;
      o = co_await s_.write_all(out.subspan(sent));
      o.n += sent;
    } else if (yield) {
      co_await s_.loop().yield();
    }
    a.count.took(o.n);
    a.len = 0;
    if (o) record_failure(o);
  }
  unlock();
  co_return werr_;
}

awaitable<Error> Output::splice(SplicePipe* p, std::size_t n, std::size_t body_tail) {
  if (writing_) co_await lock();
  else writing_ = true;
  OutputBuffer& a = *buf_;
  if (!werr_ && a.len > 0) {
    IoOutcome o = co_await s_.write_all(std::span<const char>(a.bytes.data(), a.len));
    a.count.took(o.n);
    a.len = 0;
    if (o) record_failure(o);
  }
  if (!werr_ && p) {
    // The buffer is out: every run before the pipe's bytes has been counted.
    a.count.given(n - body_tail, false);
    a.count.given(body_tail, true);
    IoOutcome o = co_await s_.splice_from(*p, n);
    a.count.took(o.n);
    if (o) record_failure(o);
  }
  unlock();
  co_return werr_;
}

awaitable<void> Output::write_continue() {
  Error e = co_await write(kContinue);
  if (!e) co_await flush();
}

}  // namespace ug::front
