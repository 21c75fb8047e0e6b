#include "core/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

#include "core/spares.hpp"

namespace ug {

namespace {
// Below this much free space at the end, a pull first moves the unread bytes
// to the front, so the source is not read in slivers.
constexpr std::size_t kMinPull = 512;
// Smallest allocation a shrunk buffer gets.
constexpr std::size_t kMinSmall = 64;

// Full blocks no reader holds, in the worker's spares, so that taking one
// back after a wait costs no allocation.
using Blocks = SpareShelf<char, 64, BufferedReader::kSize, std::default_delete<char[]>>;

}  // namespace

char* BufferedReader::take_block() {
  if (char* b = Blocks::take()) return b;
  return new char[kSize];
}

void BufferedReader::give_block(char* p) { Blocks::give(p); }

void** BufferedReader::block_at_hand() { return Blocks::at_hand(); }

BufferedReader::BufferedReader(Reader& source) : src_(&source) {}

BufferedReader::~BufferedReader() { drop_storage(); }

void BufferedReader::reset(Reader& source) {
  src_ = &source;
  r_ = w_ = 0;
  allowance_ = kUnlimited;
  src_end_ = false;
  if (long_line_) long_line_->clear();
}

void BufferedReader::drop_storage() {
  if (buf_ == nullptr) return;
  if (cap_ == kSize)
    give_block(buf_);
  else
    delete[] buf_;
  buf_ = nullptr;
  cap_ = 0;
}

void BufferedReader::grow() {
  char* b = take_block();
  const std::size_t n = buffered();
  if (n != 0) std::memcpy(b, buf_ + r_, n);
  drop_storage();
  buf_ = b;
  cap_ = kSize;
  r_ = 0;
  w_ = static_cast<std::uint32_t>(n);
}

void BufferedReader::shrink() {
  const std::size_t n = buffered();
  if (n == 0) {
    drop_storage();
    r_ = w_ = 0;
    return;
  }
  if (cap_ != kSize) return;  // already small
  std::size_t want = kMinSmall;
  while (want < n) want *= 2;
  if (want >= kSize) return;
  char* b = new char[want];
  std::memcpy(b, buf_ + r_, n);
  drop_storage();
  buf_ = b;
  cap_ = static_cast<std::uint32_t>(want);
  r_ = 0;
  w_ = static_cast<std::uint32_t>(n);
}

void BufferedReader::discard(std::size_t n) {
  r_ += static_cast<std::uint32_t>(std::min(n, buffered()));
  if (r_ == w_) r_ = w_ = 0;
}

void BufferedReader::compact() {
  if (r_ == 0) return;
  std::memmove(buf_, buf_ + r_, w_ - r_);
  w_ -= r_;
  r_ = 0;
}

bool BufferedReader::pull_room(std::span<char>& room, Error& err) {
  if (src_end_ || allowance_ == 0) {
    err = Error::eof();
    return false;
  }
  ensure_full();
  if (kSize - w_ < kMinPull) compact();
  if (w_ == kSize) {
    err = Error::other("buffer full");
    return false;
  }
  room = std::span<char>(buf_ + w_, std::min(kSize - w_, allowance_));
  return true;
}

bool BufferedReader::pull_done(ReadResult& res, Error& err) {
  w_ += static_cast<std::uint32_t>(res.n);
  if (allowance_ != kUnlimited) allowance_ -= res.n;
  if (res.end) src_end_ = true;
  if (res.err) {
    err = std::move(res.err);
    return true;
  }
  if (res.n > 0) return true;
  if (res.end) {
    err = Error::eof();
    return true;
  }
  // A source that returns nothing without end or error asks to be read again.
  return false;
}

awaitable<Error> BufferedReader::pull() {
  Error err;
  std::span<char> room;
  while (pull_room(room, err)) {
    ReadResult res = co_await src_->read(room);
    if (pull_done(res, err)) break;
  }
  co_return err;
}

awaitable<BufferedReader::Peek> BufferedReader::peek(std::size_t n) {
  release_long_line();
  n = std::min(n, kSize);
  while (buffered() < n) {
    ensure_full();
    if (w_ + (n - buffered()) > kSize) compact();
    // One pull, written out here: a nested coroutine per read costs a frame.
    Error err;
    for (std::span<char> room; pull_room(room, err);) {
      ReadResult res = co_await src_->read(room);
      if (pull_done(res, err)) break;
    }
    if (err) co_return Peek{buffered_bytes(), std::move(err)};
  }
  co_return Peek{buffered_bytes(), {}};
}

awaitable<Error> BufferedReader::fill() {
  release_long_line();
  if (buffered() == kSize) co_return Error::other("buffer full");
  co_return co_await pull();
}

bool BufferedReader::try_read_line(std::string_view& line, std::size_t limit) {
  std::string_view view = buffered_bytes();
  auto lf = view.find('\n');
  if (lf == std::string_view::npos || lf + 1 >= limit) return false;
  discard(lf + 1);
  line = view.substr(0, lf);
  return true;
}

awaitable<BufferedReader::Line> BufferedReader::read_line(std::size_t limit) {
  release_long_line();
  bool assembling = false;  // part of the line already moved to long_line_
  std::size_t scanned = 0;  // buffered bytes already known to hold no LF
  while (true) {
    std::string_view view = buffered_bytes();
    std::size_t held = assembling ? long_line_->size() : 0;
    auto lf = view.find('\n', scanned);
    if (lf != std::string_view::npos) {
      if (held + lf + 1 >= limit) co_return Line{{}, Error::other("header line too long")};
      if (!assembling) {
        discard(lf + 1);
        // The bytes stay in place until the next pull.
        co_return Line{view.substr(0, lf), {}};
      }
      long_line_->append(view.substr(0, lf));
      discard(lf + 1);
      co_return Line{long_line_->view(), {}};
    }
    std::size_t total = held + view.size();
    if (limit != kUnlimited && total + 1 >= limit) co_return Line{{}, Error::other("header line too long")};
    if (view.size() == kSize) {
      // A line longer than the buffer: collect it outside.
      if (!assembling) {
        if (!long_line_) long_line_ = std::make_unique<ByteString>();
        long_line_->clear();
      }
      long_line_->append(view);
      assembling = true;
      discard(view.size());
      scanned = 0;
    } else {
      scanned = view.size();
    }
    // One pull, written out here: a nested coroutine per read costs a frame.
    Error err;
    for (std::span<char> room; pull_room(room, err);) {
      ReadResult res = co_await src_->read(room);
      if (pull_done(res, err)) break;
    }
    if (err) {
      if (err.is_eof() && total > 0) co_return Line{{}, Error::other("unexpected EOF")};
      co_return Line{{}, std::move(err)};
    }
  }
}

awaitable<ReadResult> BufferedReader::read(std::span<char> buf) {
  release_long_line();
  if (buf.empty()) co_return ReadResult{};
  if (buffered() == 0) {
    if (src_end_ || allowance_ == 0) co_return ReadResult{0, true, {}};
    if (buf.size() >= kSize) {
      // Nothing to merge with: let a large read go straight to the caller's
      // memory.
      std::size_t want = std::min(buf.size(), allowance_);
      ReadResult res = co_await src_->read(buf.first(want));
      if (allowance_ != kUnlimited) allowance_ -= res.n;
      if (res.end) src_end_ = true;
      co_return res;
    }
    // One pull, written out here: a nested coroutine per read costs a frame.
    Error err;
    for (std::span<char> room; pull_room(room, err);) {
      ReadResult res = co_await src_->read(room);
      if (pull_done(res, err)) break;
    }
    if (err) {
      if (err.is_eof()) co_return ReadResult{0, true, {}};
      co_return ReadResult{0, false, std::move(err)};
    }
  }
  std::size_t n = std::min(buf.size(), buffered());
  std::memcpy(buf.data(), buf_ + r_, n);
  discard(n);
  co_return ReadResult{n, buffered() == 0 && src_end_, {}};
}

bool BufferedReader::read_buffered(std::span<char> buf, ReadResult& res) {
  if (buf.empty() || buffered() == 0) return false;
  std::size_t n = std::min(buf.size(), buffered());
  std::memcpy(buf.data(), buf_ + r_, n);
  discard(n);
  res = ReadResult{n, buffered() == 0 && src_end_, {}};
  return true;
}

std::string BufferedReader::take_buffered() {
  std::string out(buffered_bytes());
  r_ = w_ = 0;
  return out;
}

bool BufferedReader::unread(std::string_view bytes) {
  if (bytes.size() > kSize - buffered()) return false;
  if (bytes.empty()) return true;
  ensure_full();
  if (bytes.size() <= r_) {
    r_ -= static_cast<std::uint32_t>(bytes.size());
  } else {
    std::memmove(buf_ + bytes.size(), buf_ + r_, w_ - r_);
    w_ = static_cast<std::uint32_t>(bytes.size() + (w_ - r_));
    r_ = 0;
  }
  std::memcpy(buf_ + r_, bytes.data(), bytes.size());
  return true;
}

}  // namespace ug
