#pragma once
// Storage for a run of bytes that an untrusted peer can make large: the
// names and values of a request head, a line longer than the read buffer.
//
// Small runs live on the heap and double as usual. From kPaged bytes on the
// storage is an anonymous mapping of its own, grown to the page that holds
// what was asked for (mremap moves pages and copies nothing), and unmapped
// when it is given back. So a large run costs what it holds plus less than a
// page, a peer's bytes never buy twice their size in doubling slack, and
// the memory goes back to the system as soon as the run is given up, where
// malloc might keep a freed block for itself.
//
// May touch: its own storage only.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace ug {

class ByteBlock {
 public:
  // Capacities from here on are mapped, page by page.
  static constexpr std::size_t kPaged = 16384;

  ByteBlock() = default;
  ~ByteBlock() { release(); }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ByteBlock(ByteBlock&& o) noexcept : p_(o.p_), cap_(o.cap_) { o.p_ = nullptr, o.cap_ = 0; }
  ByteBlock& operator=(ByteBlock&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_, cap_ = o.cap_;
      o.p_ = nullptr, o.cap_ = 0;
    }
    return *this;
  }

  char* data() { return p_; }
  const char* data() const { return p_; }
  std::size_t capacity() const { return cap_; }
  // The storage is a mapping of its own (a large run).
  bool paged() const { return cap_ >= kPaged; }

  // Makes the capacity at least n, keeping the first `keep` bytes (keep <=
  // capacity()). On the heap it at least doubles; mapped, it takes just the
  // pages n needs. Throws std::bad_alloc when there is no memory.
  void reserve(std::size_t n, std::size_t keep) {
    if (n > cap_) grow(n, keep);
  }
  // Gives the storage back.
  void release() {
    if (p_ != nullptr) free_storage();
  }

 private:
  void free_storage();
  void grow(std::size_t n, std::size_t keep);
  char* p_ = nullptr;
  std::size_t cap_ = 0;
};

// A byte string on a ByteBlock: what a parser assembles from a peer's bytes.
// clear() gives a large block back, so one long line does not stay paid
// for after it has been used.
class ByteString {
 public:
  std::string_view view() const { return {b_.data(), n_}; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::size_t capacity() const { return b_.capacity(); }
  void clear() {
    n_ = 0;
    if (b_.paged()) b_.release();
  }
  // `s` must not lie in this string's own storage.
  void assign(std::string_view s) {
    clear();
    append(s);
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    b_.reserve(n_ + s.size(), n_);
    std::memcpy(b_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  ByteBlock b_;
  std::size_t n_ = 0;
};

}  // namespace ug
