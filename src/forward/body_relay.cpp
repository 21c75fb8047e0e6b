#include "forward/body_relay.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "core/loop.hpp"
#include "core/spares.hpp"
#include "core/splice.hpp"
#include "core/waker.hpp"

namespace ug::forward {
namespace {

constexpr std::string_view kReadErrorPrefix = "udsgate forward: read error during body copy: ";

// Flushing on the relay's behalf, in one of two ways. Event streams: a task
// of its own flushes the head at once, before the first byte comes from the
// upstream, while the copy loop writes and flushes every piece. With a flush
// interval: the bytes a write leaves buffered (and the head) are flushed by
// a task of its own once they have waited that long, so one timer serves
// every write within an interval. Both suspend inside the response writer,
// so a lock keeps a write and a flush from interleaving: a flush never
// frames bytes a write has not finished with, and never reorders them. The
// state is shared with the task, which may still be queued when the relay
// ends; once stopped it touches the writer no more.
class Flusher {
  struct State {
    State(front::ResponseWriter& w, std::chrono::milliseconds i) : dst(&w), interval(i) {}
    front::ResponseWriter* dst;
    const std::chrono::milliseconds interval;  // zero: every write is flushed at once
    bool flush_pending = true;
    Clock::time_point pending_since{};  // when the oldest unflushed bytes were read
    bool stopped = false;
    bool locked = false;
    Waker unlocked;  // two tasks at most: one holds the lock, one waits
    Waker due;       // the interval task: bytes are pending, or the relay ended
  };

  static awaitable<void> acquire(State& s) {
    while (s.locked) co_await s.unlocked.wait();
    s.locked = true;
  }
  static void release(State& s) {
    s.locked = false;
    s.unlocked.notify();
  }

  static awaitable<void> first_flush(std::shared_ptr<State> s) {
    if (!s->flush_pending) co_return;  // stopped before it ran
    co_await acquire(*s);
    if (s->flush_pending) {
      co_await s->dst->flush();
      s->flush_pending = false;
    }
    release(*s);
  }

  // Sleeps while nothing is pending; flushes once the oldest pending bytes
  // have waited the interval.
  static awaitable<void> interval_flush(std::shared_ptr<State> s) {
    while (!s->stopped) {
      if (!s->flush_pending) {
        co_await s->due.wait();
        continue;
      }
      const Clock::time_point at = s->pending_since + s->interval;
      if (Loop::current()->now() < at) {
        co_await s->due.wait(at);
        continue;
      }
      co_await acquire(*s);
      if (!s->stopped && s->flush_pending) {
        s->flush_pending = false;
        co_await s->dst->flush();
      }
      release(*s);
    }
  }

 public:
  // interval zero: event-stream mode.
  Flusher(front::ResponseWriter& w, std::chrono::milliseconds interval)
      : s_(std::make_shared<State>(w, interval)) {
    Loop& l = *Loop::current();
    if (interval.count() <= 0) {
      l.spawn(first_flush(s_));
      return;
    }
    s_->pending_since = l.now();
    l.spawn(interval_flush(s_));
  }

  awaitable<void> lock() { co_await acquire(*s_); }
  void unlock() { release(*s_); }
  bool immediate() const { return s_->interval.count() <= 0; }

  // Bytes read at `read_at` were written and may wait in the buffers.
  void wrote(Clock::time_point read_at) {
    if (s_->flush_pending) return;
    s_->flush_pending = true;
    s_->pending_since = read_at;
    s_->due.notify();
  }

  awaitable<WriteResult> write(std::span<const char> bytes) {
    co_await acquire(*s_);
    WriteResult r = co_await s_->dst->write(bytes);
    // flushed also after a failed write: whatever was accepted goes out
    co_await s_->dst->flush();
    release(*s_);
    co_return r;
  }

  awaitable<void> stop() {
    co_await acquire(*s_);
    s_->flush_pending = false;
    s_->stopped = true;
    s_->due.notify();
    release(*s_);
  }

 private:
  std::shared_ptr<State> s_;
};

// A copy buffer from the worker's spares (made when there is none), given
// back when the answer is done. Two spares serve a worker's steady stream of
// answers; more would stay resident after a burst and show in the memory of
// every idle connection.
// Taken at its first use: a body read straight into the response writer
// needs none.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  ~CopyBuffer() {
    if (p_ != nullptr) Spare::give(p_);
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* get() {
    if (p_ == nullptr) {
      p_ = Spare::take();
      if (p_ == nullptr) p_ = new char[kCopyBufferSize];
    }
    return p_;
  }

 private:
  using Spare = SpareShelf<char, 2, kCopyBufferSize, std::default_delete<char[]>>;
  char* p_ = nullptr;
};

// A failed read of the upstream body: logged, and noted as the way the
// request ended.
void note_read_error(front::ResponseWriter& w, const Error& err) {
  std::string line;
  line.reserve(kReadErrorPrefix.size() + err.text.size());
  line.append(kReadErrorPrefix).append(err.text);
  log_line(line);
  w.note_end(err.is_stalled() ? front::RequestEnd::stall_timeout : front::RequestEnd::upstream_error);
}

}  // namespace

bool wants_immediate_flush(const http::HeaderMap& answer_header) {
  return answer_header.get(http::WellKnown::content_type) == "text/event-stream";
}

awaitable<Error> copy_body(front::ResponseWriter& w, Reader& src, bool immediate,
                           std::chrono::milliseconds flush_interval, std::int64_t length) {
  // With neither, nothing is started and no clock is read.
  std::optional<Flusher> flusher;
  if (immediate)
    flusher.emplace(w, std::chrono::milliseconds{0});
  else if (flush_interval.count() > 0)
    flusher.emplace(w, flush_interval);
  const bool immediate_mode = flusher && flusher->immediate();

  // One buffer per answer, uninitialised: every byte is written by a read
  // before it is sent. Kept per worker thread for the next answer.
  CopyBuffer buf;
  Error result;
  // Raw bytes (a declared length, a large chunk's data) go socket to pipe
  // to socket where both ends allow it (never when flushing at once, which
  // writes through the writer) in pipe-sized pieces; the rest via the buffer.
  std::optional<SplicePipe> pipe;
  for (bool first = true;; first = false) {
    // A body whose whole length fits into the response writer's buffer is
    // read straight into it (where write_buffered would put it) at first.
    std::span<char> direct, into;
    SpliceReader* sr = immediate_mode ? nullptr : src.splice_reader();
    SpliceWriter* sw = sr ? w.splice_writer() : nullptr;
    if (sw && !pipe) pipe.emplace();
    bool spliced = sw && pipe->ok();
    ReadResult r;
    if (spliced) {
      if (Error e = sw->before_splice(*pipe, sr->run_length())) {
        result = std::move(e);
        break;
      }
      r = co_await sr->splice_into(*pipe, kSplicePiece);
    } else {
      if (first && !flusher && length > 0) direct = w.read_room(static_cast<std::size_t>(length));
      into = direct.empty() ? std::span<char>(buf.get(), kCopyBufferSize) : direct;
      r = co_await src.read(into);
    }
    bool at_end = r.end || r.err.is_eof();
    if (r.err && !r.err.is_eof() && !r.err.is_canceled()) note_read_error(w, r.err);
    // Framing the writer put into the pipe leaves even when the move brought
    // nothing, so what follows the usual way comes after it.
    if (r.n > 0 || (spliced && pipe->held > 0)) {
      const std::span<const char> piece(into.data(), r.n);
      WriteResult wr;
      if (!direct.empty()) {
        w.took_read(r.n, wr);
      } else if (immediate_mode) {
        wr = co_await flusher->write(piece);
      } else {
        // With a flush interval the writes take the lock the flushes take.
        const Clock::time_point read_at = flusher ? Loop::current()->now() : Clock::time_point{};
        if (flusher) co_await flusher->lock();
        if (spliced)
          wr = co_await sw->splice_from(*pipe, r.n);
        else if (!w.write_buffered(piece, wr))
          wr = co_await w.write(piece);
        if (flusher) {
          flusher->unlock();
          flusher->wrote(read_at);
        }
      }
      if (wr.err) {
        result = wr.err;
        break;
      }
      if (wr.n < r.n) {
        result = Error::other("short write");
        break;
      }
    }
    if (at_end) break;
    if (r.err) {
      result = r.err;
      break;
    }
  }
  if (flusher) co_await flusher->stop();
  co_return result;
}

void pass_trailers(http::HeaderMap& client, const http::HeaderMap& trailer, std::size_t announced) {
  if (trailer.size() == announced) {
    for (auto f : trailer)
      for (std::string_view v : f.values) client.add(f.name, v);
    return;
  }
  // The upstream sent names it had not announced: the client's head already
  // left, so every trailer travels under the pass-on prefix.
  std::string name;
  for (auto f : trailer) {
    name.assign("Trailer:").append(f.name);
    for (std::string_view v : f.values) client.add(name, v);
  }
}

}  // namespace ug::forward
