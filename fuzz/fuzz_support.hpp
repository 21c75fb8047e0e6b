#pragma once
// Support for the fuzz targets: a byte source over the fuzzer's input that
// hands its bytes out in pieces of a size the input chooses, a way to run
// one coroutine to its end synchronously, and a check that aborts with a
// message (so libFuzzer records the input as a crash).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/io.hpp"
#include "core/loop.hpp"
#include "http/header_map.hpp"

namespace ugfuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define UGFUZZ_CHECK(cond, ...)                                    \
  do {                                                             \
    if (!(cond)) ::ugfuzz::fail("CHECK(" #cond ")" __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Header lines as a writer put them on the wire: each one a token name,
// ": ", a value without CR or LF, CR LF. A name that is no token never
// reaches the wire.
inline void check_written_lines(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t eol = lines.find("\r\n");
    if (eol == std::string_view::npos) fail("a written line without its end", lines);
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ug::http::is_token(line.substr(0, colon)))
      fail("a written line whose name is no token", line);
    UGFUZZ_CHECK(line.substr(colon, 2) == ": ", std::string(line));
    UGFUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, std::string(line));
  }
}

// How the input's first byte shapes the reads: the size of every piece the
// source hands out (each read returns at most one piece), whether the end
// comes with the last bytes or on a read of its own, and the size of the
// buffer a body is read with. The seed files begin with a digit ('0' whole,
// '1' byte by byte, '2' seven bytes, '3' varying sizes).
struct Shape {
  unsigned mode = 0;          // 0..3
  bool end_with_last = false;
  std::size_t body_buf = 1;   // 1..4096

  explicit Shape(unsigned char b) {
    mode = b & 3u;
    end_with_last = (b & 4u) != 0;
    static constexpr std::size_t kBufs[] = {4096, 1, 3, 16, 100, 512, 1000, 8192};
    body_buf = kBufs[(b >> 3) & 7u];
  }
};

// Yields the bytes in pieces as the Shape says; never fails, ends after the
// last byte.
class PieceSource final : public ug::Reader {
 public:
  PieceSource(std::string_view bytes, const Shape& s) : b_(bytes), s_(s) {}

  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    co_return read_now(buf);
  }

  ug::ReadResult read_now(std::span<char> buf) {
    if (buf.empty()) return {};
    if (b_.empty()) return ug::ReadResult{0, true, {}};
    std::size_t piece = b_.size();
    switch (s_.mode) {
      case 1: piece = 1; break;
      case 2: piece = 7; break;
      case 3: piece = 1 + (k_++ * 37u) % 300u; break;
      default: break;
    }
    std::size_t n = std::min({piece, buf.size(), b_.size()});
    std::memcpy(buf.data(), b_.data(), n);
    b_.remove_prefix(n);
    return ug::ReadResult{n, s_.end_with_last && b_.empty(), {}};
  }

 private:
  std::string_view b_;
  Shape s_;
  std::size_t k_ = 0;
};

// A borrowed reader behind an owning pointer (for readers that want to own
// their source).
class Borrowed final : public ug::Reader {
 public:
  explicit Borrowed(ug::Reader& r) : r_(&r) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override { co_return co_await r_->read(buf); }
  void close() override { r_->close(); }

 private:
  ug::Reader* r_;
};

// Exactly n bytes of the source, then end; an early end of the source is
// "unexpected EOF".
class LengthReader final : public ug::Reader {
 public:
  LengthReader(ug::Reader& r, std::uint64_t n) : r_(&r), left_(n) {}
  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    if (left_ == 0) co_return ug::ReadResult{0, true, {}};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    ug::ReadResult r = co_await r_->read(buf.first(want));
    left_ -= r.n;
    if (!r.err) {
      if (left_ == 0)
        r.end = true;
      else if (r.end)
        r = ug::ReadResult{r.n, false, ug::Error::other("unexpected EOF")};
    }
    co_return r;
  }

 private:
  ug::Reader* r_;
  std::uint64_t left_;
};

// Reads a body to its end or first error with reads of `chunk` bytes,
// checking the reader keeps its promises: never more than asked for, and
// no empty read without end or error (bounded by `max_reads`). Stops early,
// with `cut` set, once more than `max_bytes` have arrived (a small gzip body
// may decode to a great many bytes).
struct Drained {
  std::string data;
  ug::ReadResult last;
  bool cut = false;
};
inline ug::awaitable<Drained> drain(ug::Reader& r, std::size_t chunk, std::size_t max_reads,
                                    std::size_t max_bytes = SIZE_MAX) {
  Drained d;
  std::string buf(chunk, '\0');
  for (std::size_t i = 0;; ++i) {
    UGFUZZ_CHECK(i < max_reads, "a body reader made no progress");
    ug::ReadResult res = co_await r.read(std::span<char>(buf.data(), buf.size()));
    UGFUZZ_CHECK(res.n <= buf.size(), "a read returned more than the buffer holds");
    UGFUZZ_CHECK(res.n > 0 || res.end || res.err, "an empty read without end or error");
    d.data.append(buf.data(), res.n);
    if (d.data.size() > max_bytes && !res.end && !res.err) {
      d.cut = true;
      co_return d;
    }
    if (res.end || res.err) {
      d.last = std::move(res);
      co_return d;
    }
  }
}

// Runs the coroutine to its end on the thread's own event loop, kept from
// one input to the next. Everything the targets run completes without
// waiting on anything outside, so the loop only has to run until it is done.
template <class F>
void run(F&& f) {
  static thread_local ug::Loop loop;
  bool done = false;
  ug::spawn_call(loop, [&]() -> ug::awaitable<void> {
    co_await f();
    done = true;
  });
  loop.run_until([&] { return done; }, std::chrono::seconds(10));
  UGFUZZ_CHECK(done, "the coroutine did not finish");
}

}  // namespace ugfuzz
