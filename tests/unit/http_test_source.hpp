#pragma once
// Test support: a scripted byte source and a way to run one coroutine to its
// end within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/loop.hpp"

namespace ugtest {

// Yields its pieces in order, each read returning at most one piece (or the
// part of it that fits). A piece may carry an error, returned once its bytes
// are gone. After the last piece the source reports end; with end_with_last
// the read returning the last bytes already does.
class ScriptSource final : public ug::Reader {
 public:
  struct Piece {
    std::string bytes;
    ug::Error err;
  };
  ScriptSource() = default;
  explicit ScriptSource(std::vector<Piece> pieces, bool end_with_last = false)
      : pieces_(std::move(pieces)), end_with_last_(end_with_last) {}

  // All bytes in one piece.
  static ScriptSource whole(std::string bytes, bool end_with_last = false) {
    return ScriptSource(std::vector<Piece>{Piece{std::move(bytes), {}}}, end_with_last);
  }
  // One piece per byte of `bytes`.
  static ScriptSource bytewise(std::string_view bytes) {
    std::vector<Piece> p;
    for (char c : bytes) p.push_back({std::string(1, c), {}});
    return ScriptSource(std::move(p));
  }

  ug::awaitable<ug::ReadResult> read(std::span<char> buf) override {
    ++reads;
    sizes.push_back(buf.size());
    while (i_ < pieces_.size() && off_ == pieces_[i_].bytes.size()) {
      if (pieces_[i_].err) {
        ug::Error e = pieces_[i_].err;
        ++i_;
        off_ = 0;
        co_return ug::ReadResult{0, false, e};
      }
      ++i_;
      off_ = 0;
    }
    if (i_ == pieces_.size()) co_return ug::ReadResult{0, true, {}};
    const std::string& b = pieces_[i_].bytes;
    std::size_t n = std::min(buf.size(), b.size() - off_);
    std::copy_n(b.data() + off_, n, buf.data());
    off_ += n;
    bool last = end_with_last_ && off_ == b.size() && i_ + 1 == pieces_.size() && !pieces_[i_].err;
    co_return ug::ReadResult{n, last, {}};
  }

  int reads = 0;
  std::vector<std::size_t> sizes;  // buffer size of every read

 private:
  std::vector<Piece> pieces_;
  bool end_with_last_ = false;
  std::size_t i_ = 0, off_ = 0;
};

// Runs the coroutine on a private event loop for at most 5 s.
template <class T>
T run(ug::awaitable<T> a) {
  ug::Loop io;
  std::optional<T> out;
  ug::spawn_call(io, [&]() -> ug::awaitable<void> { out.emplace(co_await std::move(a)); });
  io.run_until([&] { return out.has_value(); }, std::chrono::seconds(5));
  if (!out) ADD_FAILURE() << "coroutine did not finish";
  return out ? std::move(*out) : T{};
}

// Reads a whole body with reads of `chunk` bytes; returns the bytes and the
// final result (end or error). Gives up after many reads without progress.
struct Drained {
  std::string data;
  ug::ReadResult last;
  int reads = 0;
};
inline ug::awaitable<Drained> drain(ug::Reader& r, std::size_t chunk) {
  Drained d;
  std::vector<char> buf(chunk);
  for (int idle = 0; idle < 10000; ++d.reads) {
    ug::ReadResult res = co_await r.read(buf);
    d.data.append(buf.data(), res.n);
    if (res.end || res.err) {
      d.last = std::move(res);
      co_return d;
    }
    idle = res.n == 0 ? idle + 1 : 0;
  }
  d.last.err = ug::Error::other("no progress");
  co_return d;
}

}  // namespace ugtest
