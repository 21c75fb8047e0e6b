#pragma once
// A worker's home for what lives as long as a connection (the connection
// object, the frame of its request loop): fixed-size slots, one size class
// per run, in runs of anonymous mapped memory of their own. Requests come
// and go between a connection's start and its end; their memory is the
// heap's. Kept apart, a burst's request memory comes back to the heap in
// whole pages, which it can give back to the system, and a run whose slots
// are all free goes back to the system at once (one per class is kept, the
// one being filled).
//
// May touch: mmap and munmap, and the heap for what it cannot place;
// nothing else. Only core/spares.hpp uses it (Spares owns one).
//
// Every slot starts with the run it lies in (8 bytes, as malloc's own
// header), so a slot can be given back anywhere:
// - on the thread whose spares own the run: onto the run's free list;
// - on any other thread, or once the owner is gone: onto the run's list of
//   slots given back from afar (a lock-free push), which the owner takes up
//   when the run is out of slots; a run whose owner is gone is unmapped by
//   the give that frees its last slot.
// A run counts its slots out, plus one for its owner while there is one;
// the owner gives up its count at destruction (~Spares, after ~Loop has
// destroyed its tasks), and whoever brings the count to zero unmaps it.
// A slot taken on a thread without spares, or larger than kMaxSlot, is the
// heap's (its header says so).
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ug {

class DenseSlots {
 public:
  static constexpr std::size_t kRunBytes = 64 << 10;
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kMaxSlot = 4096;  // header included
  static constexpr std::size_t kClasses = kMaxSlot / kGrain;

  DenseSlots();
  ~DenseSlots();
  DenseSlots(const DenseSlots&) = delete;
  DenseSlots& operator=(const DenseSlots&) = delete;

  // n bytes aligned for any object, from these slots (owner thread only).
  void* take(std::size_t n);
  // n bytes from the heap, headed like a slot (no slots at hand).
  static void* take_heap(std::size_t n);
  // Gives back what take() or take_heap() gave, on any thread; `here` is
  // the calling thread's slots (null: none).
  static void give(void* p, DenseSlots* here) noexcept;

  // Runs this owns now, and slots out now (owner's view; for tests).
  std::size_t runs() const { return runs_; }
  // Slots of n bytes in one run.
  static std::size_t per_run(std::size_t n);
  // Runs mapped now in the process, orphans included (for tests).
  static std::size_t mapped() { return g_mapped.load(std::memory_order_relaxed); }
  std::size_t slots_out() const;
  // Unmaps the runs whose slots are all free but the ones being filled
  // (emptied from afar, say).
  void tidy() noexcept;

  struct Run;  // the head of a run (dense_slots.cpp)

 private:
  struct Slot {
    Slot* next;
  };
  Run* map_run(std::size_t cls);
  void unmap_run(Run* r) noexcept;
  void give_here(Run* r, Slot* s) noexcept;
  // A run of class cls with a slot free (taking up what came from afar), or null.
  Run* find_room(std::size_t cls) noexcept;

  static void unmap(Run* r) noexcept;

  static inline std::atomic<std::size_t> g_mapped{0};
  const std::uint64_t id_;
  Run* runs_of_[kClasses + 1] = {};  // every run this owns, by class
  Run* cur_[kClasses + 1] = {};      // the run being filled, by class
  std::size_t runs_ = 0;
};

}  // namespace ug
