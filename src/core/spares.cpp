#include "core/spares.hpp"

#include <malloc.h>

#include <atomic>
#include <exception>

namespace ug {

namespace {
// How each shelf frees what it keeps, by shelf number.
void (*g_drops[Spares::kShelves])(void*) noexcept = {};
std::size_t g_bytes[Spares::kShelves] = {};
std::atomic<std::uint32_t> g_shelves{0};
}  // namespace

std::uint32_t Spares::enrol(void (*drop)(void*) noexcept, std::size_t bytes) {
  const std::uint32_t id = g_shelves.fetch_add(1, std::memory_order_relaxed);
  if (id >= kShelves) std::terminate();
  g_drops[id] = drop;
  g_bytes[id] = bytes;
  return id;
}

Spares::~Spares() {
  if (t_here == this) t_here = nullptr;
  drop_kept(true);
}

void Spares::drop_kept(bool at_hand_too) noexcept {
  const std::uint32_t shelves = g_shelves.load(std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < shelves && i < kShelves; ++i) {
    out_ -= static_cast<std::ptrdiff_t>(kept_[i] * g_bytes[i]);
    while (kept_[i] > 0) g_drops[i](items_[i][--kept_[i]]);
    if (at_hand_too && hand_[i] != nullptr) {
      g_drops[i](hand_[i]);
      hand_[i] = nullptr;
    }
  }
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (free_[c] != nullptr) {
      Block* b = free_[c];
      free_[c] = b->next;
      ::operator delete(b);
    }
    out_ -= static_cast<std::ptrdiff_t>(count_[c] * (c + 1) * kGrain);
    count_[c] = 0;
  }
}

void Spares::trim() noexcept {
  released_ = 0;
  ++trims_;
  // What the lists keep was given back last, from all over the burst's
  // memory: kept, it would pin a page of it each. The lists fill again
  // from the pages the allocator keeps.
  drop_kept(false);
  peak_ = out_;
  dense_.tidy();
  (void)::malloc_trim(0);
}

}  // namespace ug
