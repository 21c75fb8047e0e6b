#include "front/output.hpp"

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/syserr.hpp"
#include "front/connection.hpp"

namespace ug::front {

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

void Output::record_failure(const IoOutcome& o) {
  if (werr_) return;
  werr_ = o.timed_out ? Error::timeout(c_.write_error_text("i/o timeout"))
                      : Error::other(c_.write_error_text(sys_error_text(o.closed ? EBADF : o.err)));
  c_.on_write_failure();
}

// Tasks of one request may write at the same time (the interim answer from
// a body read, the answer from the handler): one socket write at a time, and
// the output buffer is not touched while its bytes are on their way.
awaitable<void> Output::lock() {
  while (writing_) {
    auto& idle = c_.answer().writes_idle;
    if (!idle) idle.emplace();
    co_await idle->wait();
  }
  writing_ = true;
}

void Output::unlock() {
  writing_ = false;
  auto& idle = c_.answer().writes_idle;
  if (idle) {
    idle->raise();
    idle.reset();
  }
}

bool Output::buffer(std::string_view bytes) {
  if (writing_ || werr_) return false;
  Answer& a = c_.answer();
  if (a.out_len + bytes.size() > Answer::kOutSize) return false;
  std::memcpy(a.out.data() + a.out_len, bytes.data(), bytes.size());
  a.out_len += bytes.size();
  return true;
}

awaitable<Error> Output::write(std::string_view bytes) {
  if (writing_) co_await lock();
  else writing_ = true;
  if (werr_) {
    unlock();
    co_return werr_;
  }
  Answer& a = c_.answer();
  if (a.out_len + bytes.size() <= Answer::kOutSize) {
    std::memcpy(a.out.data() + a.out_len, bytes.data(), bytes.size());
    a.out_len += bytes.size();
    unlock();
    co_return Error{};
  }
  // Too much for the buffer: what it holds and the new bytes leave in one
  // gathered write.
  std::array<iovec, 2> bufs{iovec{a.out.data(), a.out_len},
                            iovec{const_cast<char*>(bytes.data()), bytes.size()}};
  IoOutcome o = co_await c_.stream().write_all(std::span<const iovec>(bufs));
  a.out_len = 0;
  if (o) record_failure(o);
  unlock();
  co_return werr_;
}

awaitable<Error> Output::flush() {
  if (!c_.has_answer()) co_return werr_;
  if (writing_) co_await lock();
  else writing_ = true;
  Answer& a = c_.answer();
  if (!werr_ && a.out_len > 0) {
    // Most flushes go out in one call that does not wait: no task for it.
    const std::span<const char> out(a.out.data(), a.out_len);
    IoOutcome o;
    bool yield = false;
    if (!c_.stream().write_now(out, o, yield)) {
      const std::size_t sent = o.n;
      o = co_await c_.stream().write_all(out.subspan(sent));
      o.n += sent;
    } else if (yield) {
      co_await c_.stream().loop().yield();
    }
    a.out_len = 0;
    if (o) record_failure(o);
  }
  unlock();
  co_return werr_;
}

awaitable<Error> Output::splice(SplicePipe* p, std::size_t n) {
  if (writing_) co_await lock();
  else writing_ = true;
  Answer& a = c_.answer();
  if (!werr_ && a.out_len > 0) {
    IoOutcome o = co_await c_.stream().write_all(std::span<const char>(a.out.data(), a.out_len));
    a.out_len = 0;
    if (o) record_failure(o);
  }
  if (!werr_ && p) {
    IoOutcome o = co_await c_.stream().splice_from(*p, n);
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
