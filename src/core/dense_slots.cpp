#include "core/dense_slots.hpp"

#include <sys/mman.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define UG_DENSE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UG_DENSE_ASAN 1
#endif
#endif
#ifdef UG_DENSE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ug {

namespace {
std::atomic<std::uint64_t> g_next_id{1};

// Under AddressSanitizer a free slot is poisoned, so that a use after it
// was given back is reported as it would be for the heap.
inline void poison(void* p, std::size_t n) {
#ifdef UG_DENSE_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline void unpoison(void* p, std::size_t n) {
#ifdef UG_DENSE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
}  // namespace

// The head of a run; its slots follow. A slot's first word is its run while
// it is out, the next free slot while it is free.
struct DenseSlots::Run {
  std::atomic<std::uint64_t> owner;  // the owning DenseSlots' id, 0 once it is gone
  std::atomic<std::uint32_t> refs;   // slots out, plus one while owned
  std::atomic<Slot*> remote;         // given back on other threads
  Slot* free = nullptr;              // given back on the owner's thread
  std::uint32_t stride;              // bytes per slot, header included
  std::uint32_t bumped = 0;          // slots handed out of fresh memory so far
  std::uint32_t capacity;
  std::uint32_t cls;
  Run* prev = nullptr;
  Run* next = nullptr;

  static constexpr std::size_t kFirst = (sizeof(std::uint64_t) * 8 + 15) / 16 * 16 + 8;
  Slot* slot(std::uint32_t i) { return reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + kFirst + i * stride); }
  // A slot free: the owner's list, fresh memory, or what came from afar.
  bool has_room() noexcept {
    if (free != nullptr || bumped < capacity) return true;
    if (remote.load(std::memory_order_relaxed) == nullptr) return false;
    free = remote.exchange(nullptr, std::memory_order_acquire);
    return free != nullptr;
  }
};
static_assert(sizeof(DenseSlots::Run) <= DenseSlots::Run::kFirst - 8);

namespace {
DenseSlots::Run** header_of(void* p) { return reinterpret_cast<DenseSlots::Run**>(static_cast<char*>(p) - 8); }
}  // namespace

DenseSlots::DenseSlots() : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)) {}

DenseSlots::~DenseSlots() {
  for (Run*& head : runs_of_) {
    while (head != nullptr) {
      Run* r = head;
      head = r->next;
      // Slots still out keep their run until the last of them comes back.
      r->owner.store(0, std::memory_order_release);
      if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) unmap(r);
    }
  }
}

void* DenseSlots::take(std::size_t n) {
  const std::size_t stride = (n + 8 + kGrain - 1) / kGrain * kGrain;
  if (stride > kMaxSlot) return take_heap(n);
  const std::size_t cls = stride / kGrain;
  Run* r = cur_[cls];
  if (r == nullptr || !r->has_room()) {
    r = find_room(cls);
    if (r == nullptr) r = map_run(cls);
    cur_[cls] = r;
  }
  Slot* s;
  if (r->free != nullptr) {
    s = r->free;
    r->free = s->next;
  } else {
    s = r->slot(r->bumped++);
  }
  r->refs.fetch_add(1, std::memory_order_relaxed);
  *reinterpret_cast<Run**>(s) = r;
  unpoison(reinterpret_cast<char*>(s) + 8, r->stride - 8);
  return reinterpret_cast<char*>(s) + 8;
}

void* DenseSlots::take_heap(std::size_t n) {
  char* b = static_cast<char*>(::operator new(n + 16));
  *reinterpret_cast<Run**>(b + 8) = nullptr;
  return b + 16;
}

void DenseSlots::give(void* p, DenseSlots* here) noexcept {
  if (p == nullptr) return;
  Run* r = *header_of(p);
  if (r == nullptr) {
    ::operator delete(static_cast<char*>(p) - 16);
    return;
  }
  Slot* s = reinterpret_cast<Slot*>(static_cast<char*>(p) - 8);
  poison(p, r->stride - 8);
  if (here != nullptr && r->owner.load(std::memory_order_relaxed) == here->id_) {
    here->give_here(r, s);
    return;
  }
  Slot* head = r->remote.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!r->remote.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  // The push is the last touch of the run, unless its owner is gone and
  // this was its last slot out.
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) unmap(r);
}

void DenseSlots::give_here(Run* r, Slot* s) noexcept {
  s->next = r->free;
  r->free = s;
  // Empty now: back to the system, unless it is the one being filled.
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 2 && r != cur_[r->cls]) unmap_run(r);
}

DenseSlots::Run* DenseSlots::find_room(std::size_t cls) noexcept {
  for (Run* r = runs_of_[cls]; r != nullptr; r = r->next)
    if (r->has_room()) return r;
  return nullptr;
}

DenseSlots::Run* DenseSlots::map_run(std::size_t cls) {
  void* m = ::mmap(nullptr, kRunBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  g_mapped.fetch_add(1, std::memory_order_relaxed);
  Run* r = new (m) Run;
  r->owner.store(id_, std::memory_order_relaxed);
  r->refs.store(1, std::memory_order_relaxed);
  r->remote.store(nullptr, std::memory_order_relaxed);
  r->stride = static_cast<std::uint32_t>(cls * kGrain);
  r->capacity = static_cast<std::uint32_t>((kRunBytes - Run::kFirst) / r->stride);
  r->cls = static_cast<std::uint32_t>(cls);
  r->next = runs_of_[cls];
  if (r->next != nullptr) r->next->prev = r;
  runs_of_[cls] = r;
  ++runs_;
  return r;
}

void DenseSlots::unmap_run(Run* r) noexcept {
  (r->prev != nullptr ? r->prev->next : runs_of_[r->cls]) = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  if (cur_[r->cls] == r) cur_[r->cls] = nullptr;
  --runs_;
  unmap(r);
}

void DenseSlots::unmap(Run* r) noexcept {
  unpoison(r, kRunBytes);
  ::munmap(r, kRunBytes);
  g_mapped.fetch_sub(1, std::memory_order_relaxed);
}

void DenseSlots::tidy() noexcept {
  for (Run* head : runs_of_) {
    for (Run* r = head; r != nullptr;) {
      Run* next = r->next;
      if (r != cur_[r->cls] && r->refs.load(std::memory_order_acquire) == 1) unmap_run(r);
      r = next;
    }
  }
}

std::size_t DenseSlots::per_run(std::size_t n) {
  const std::size_t stride = (n + 8 + kGrain - 1) / kGrain * kGrain;
  return (kRunBytes - Run::kFirst) / stride;
}

std::size_t DenseSlots::slots_out() const {
  std::size_t n = 0;
  for (const Run* head : runs_of_)
    for (const Run* r = head; r != nullptr; r = r->next) n += r->refs.load(std::memory_order_acquire) - 1;
  return n;
}

}  // namespace ug
