/*
 * Allocates, grows and frees a ByteBlock's storage, on the heap or as an anonymous mapping;
 * capacity alone tells which, so both functions must agree on kPaged.
 */
#include "core/byte_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ug {

namespace {

constexpr std::size_t kSmallest = 64;

std::size_t page_size() {
  static const std::size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t round_to_pages(std::size_t n) {
  const std::size_t page = page_size();
  return (n + page - 1) / page * page;
}

}  // namespace

void ByteBlock::free_storage() {
  if (paged())
    (void)::munmap(p_, cap_);
  else
    delete[] p_;
  p_ = nullptr;
  cap_ = 0;
}

void ByteBlock::grow(std::size_t n, std::size_t keep) {
  // mremap carries the old contents over, so keep is unused; on failure p_ and cap_ still describe
  // the old mapping.
  if (paged()) {
    const std::size_t cap = round_to_pages(n);
    void* q = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char*>(q);
    cap_ = cap;
    return;
  }
  std::size_t cap = std::max({n, cap_ * 2, kSmallest});
  char* q = nullptr;
  // A mapping below kPaged would be freed with delete[]. Growing 8192 to hold 9000 doubles to
  // 16384, so it is mapped.
  if (cap >= kPaged) {
    // Doubling past here would let a peer's bytes buy twice their size.
    cap = round_to_pages(n < kPaged ? kPaged : n);
    void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    q = static_cast<char*>(m);
  } else {
    q = new char[cap];
  }
  if (keep != 0) std::memcpy(q, p_, keep);
  // Must precede the new cap_, which decides how storage is freed.
  release();
  p_ = q;
  cap_ = cap;
}

}  // namespace ug
