#pragma once
// A worker's spare memory: what a request takes and gives back (task frames,
// small objects, read and copy buffers, the parts of an active connection)
// is kept here between requests, so a worker in steady state allocates
// nothing.
//
// May touch: the heap (operator new and delete, malloc_trim) and nothing
// else; knows nothing of sockets, the loop or requests. Every module may use
// it. The event loop owns one (Loop::spares()) and makes it this thread's
// (Spares::here()) while it runs.
//
// Bounds: every list keeps at most its bound; what comes back beyond it is
// freed, and counted, as is what a list could not give and the heap did.
// Once the memory so held has fallen kTrimAfter bytes, and to half or less,
// below its height since the last trim (a burst is over), the loop's next
// turn calls tidy() before its wait, which frees what
// the lists keep (given back last, it lies all over the burst's memory),
// unmaps the dense runs left empty and asks the allocator to give its free
// pages back to the system: so what a burst took does not stay resident in
// the worker. A steady load beyond the bounds frees and takes alike, and
// so is no burst that ends: trimming there would only hand pages back that
// the next turn faults in again.
//
// Teardown: ~Loop first destroys its tasks (their frames, and what they
// hold, come back here), then stops being this thread's loop, then its
// Spares frees all it keeps, and its dense slots give up their runs (a run
// with slots still out is unmapped when the last comes back, wherever that
// is). What is given back after that, or on a thread
// whose loop is gone or that never ran one, goes straight to the heap:
// nothing is ever returned to a list that is gone. The lists hold plain heap
// memory, so what one Spares gave out may come back to another, or to none.
//
// What lives as long as a connection (take_dense) has a home apart, in
// mapped runs of fixed-size slots (core/dense_slots.hpp), so that it does
// not pin the pages of the request memory freed around it; a dense slot may
// be given back on any thread, and after its spares are gone.
//
// Taking and giving: a thread-local pointer, an index, a count; no lock, no
// virtual call. A Spares is used by its own thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/dense_slots.hpp"

namespace ug {

class Spares {
 public:
  static constexpr std::size_t kGrain = 16;          // byte blocks in classes of 16 bytes
  static constexpr std::size_t kClasses = 256;       // up to 4096 bytes
  static constexpr std::size_t kKeepBytes = 256;     // byte blocks kept per class
  static constexpr std::size_t kShelves = 16;        // kinds of kept objects, process-wide
  static constexpr std::size_t kMaxKept = 64;        // the largest bound of a shelf
  static constexpr std::size_t kTrimAfter = 2 << 20; // fall of the heap's share that makes a trim

  Spares() = default;
  // Frees everything kept.
  ~Spares();
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  // The spares of the loop running on this thread (or of the one whose
  // turn() was called here last, until it is destroyed); null when none.
  static Spares* here() noexcept { return t_here; }
  // Makes s this thread's spares (null: none). The loop's business.
  static void make_here(Spares* s) noexcept { t_here = s; }

  // --- byte blocks (task frames, class-level new) -------------------------
  // A block of at least n bytes. Blocks are told apart by their size, which
  // every caller passes back to give_bytes(): no header, so a block is its
  // size rounded up to 16 bytes. Larger than 4096 bytes: the heap's.
  static void* take_bytes(std::size_t n) {
    const std::size_t c = size_class(n);
    if (c > kClasses) return ::operator new(n);
    if (Spares* s = t_here) {
      Block*& head = s->free_[c - 1];
      if (head != nullptr) {
        Block* b = head;
        head = b->next;
        --s->count_[c - 1];
        return b;
      }
      s->took(c * kGrain);
    }
    return ::operator new(c * kGrain);
  }
  static void give_bytes(void* p, std::size_t n) noexcept {
    const std::size_t c = size_class(n);
    Spares* s = t_here;
    if (c > kClasses || s == nullptr) {
      ::operator delete(p);
      return;
    }
    if (s->count_[c - 1] >= kKeepBytes) {
      s->freed(c * kGrain);
      ::operator delete(p);
      return;
    }
    Block* b = static_cast<Block*>(p);
    b->next = s->free_[c - 1];
    s->free_[c - 1] = b;
    ++s->count_[c - 1];
  }

  // --- dense slots (what lives as long as a connection) ------------------
  // n bytes aligned for any object; given back with give_dense(), on any
  // thread. Without spares here: the heap's.
  static void* take_dense(std::size_t n) {
    Spares* s = t_here;
    return s != nullptr ? s->dense_.take(n) : DenseSlots::take_heap(n);
  }
  static void give_dense(void* p) noexcept {
    Spares* s = t_here;
    DenseSlots::give(p, s != nullptr ? &s->dense_ : nullptr);
  }
  const DenseSlots& dense() const { return dense_; }

  // --- shelves of kept objects (see SpareShelf) ---------------------------
  // A new shelf: its number, and how to free what it keeps (objects of
  // `bytes` bytes). Called once per kind, before main; more than kShelves
  // kinds end the process.
  static std::uint32_t enrol(void (*drop)(void*) noexcept, std::size_t bytes);
  // The last kept object of a shelf, or null.
  void* pop(std::uint32_t shelf) noexcept {
    std::uint32_t& n = kept_[shelf];
    return n == 0 ? nullptr : items_[shelf][--n];
  }
  // Keeps p unless the shelf holds `bound` already; false then (the caller
  // frees it and counts it with freed()).
  bool push(std::uint32_t shelf, void* p, std::size_t bound) noexcept {
    std::uint32_t& n = kept_[shelf];
    if (n >= bound) return false;
    items_[shelf][n++] = p;
    return true;
  }
  // The one object of a shelf kept at hand outside its list (the next
  // read-ahead block of a connection): a slot the caller fills and empties,
  // freed with the shelf's kind at teardown.
  void*& at_hand(std::uint32_t shelf) noexcept { return hand_[shelf]; }
  void freed(std::size_t bytes) noexcept {
    released_ += bytes;
    out_ -= static_cast<std::ptrdiff_t>(bytes);
  }
  // Counts bytes a list could not give, taken from the heap instead.
  void took(std::size_t bytes) noexcept {
    out_ += static_cast<std::ptrdiff_t>(bytes);
    if (out_ > peak_) peak_ = out_;
  }

  // --- giving back to the system ------------------------------------------
  // Called by the loop before it waits: after a burst (what the lists took
  // from the heap fell kTrimAfter bytes, and to half or less, from its
  // height), what the lists keep is freed and the allocator's free pages go
  // back to the system.
  void tidy() noexcept {
    if (peak_ - out_ >= static_cast<std::ptrdiff_t>(kTrimAfter) && 2 * out_ <= peak_) trim();
  }
  // Bytes freed beyond the bounds since the last trim, and trims so far.
  std::size_t released() const { return released_; }
  std::size_t trims() const { return trims_; }
  // Objects a shelf keeps now.
  std::size_t kept(std::uint32_t shelf) const { return kept_[shelf]; }

 private:
  struct Block {
    Block* next;
  };
  static std::size_t size_class(std::size_t n) noexcept {
    const std::size_t c = (n + kGrain - 1) / kGrain;
    return c == 0 ? 1 : c;
  }
  void trim() noexcept;
  // Frees what the shelves and the byte-block lists keep (and the objects
  // at hand too, when told).
  void drop_kept(bool at_hand_too) noexcept;

  static inline thread_local Spares* t_here = nullptr;
  Block* free_[kClasses] = {};
  std::uint32_t count_[kClasses] = {};
  std::uint32_t kept_[kShelves] = {};  // objects on each shelf
  void* hand_[kShelves] = {};          // the one kept at hand, per shelf
  void* items_[kShelves][kMaxKept];
  std::size_t released_ = 0;
  std::size_t trims_ = 0;
  // Bytes the lists took from the heap less those they freed (a block
  // taken here and freed on another thread counts there: an estimate), and
  // its height since the last trim.
  std::ptrdiff_t out_ = 0;
  std::ptrdiff_t peak_ = 0;
  DenseSlots dense_;
};

// One kind of kept object, up to Bound of them in every worker's Spares:
// objects of `Bytes` bytes (for the count of what is freed) that Delete
// frees. Taking returns a kept one or null (the caller makes a new one);
// giving keeps it, or frees it beyond the bound or on a thread without
// spares. A kept object is kept as it was given back: the caller resets what
// it must.
template <class T, std::size_t Bound, std::size_t Bytes = sizeof(T), class Delete = std::default_delete<T>>
class SpareShelf {
  static_assert(Bound <= Spares::kMaxKept);

 public:
  static T* take() noexcept {
    Spares* s = Spares::here();
    if (s == nullptr) return nullptr;
    void* p = s->pop(id_);
    if (p == nullptr) s->took(Bytes);  // the caller makes one
    return static_cast<T*>(p);
  }
  static void give(T* p) noexcept {
    if (p == nullptr) return;
    Spares* s = Spares::here();
    if (s != nullptr) {
      if (s->push(id_, p, Bound)) return;
      s->freed(Bytes);
    }
    Delete()(p);
  }
  // This thread's slot for the one kept at hand (a T* or null); null
  // without spares.
  static void** at_hand() noexcept {
    Spares* s = Spares::here();
    return s == nullptr ? nullptr : &s->at_hand(id_);
  }
  static std::uint32_t shelf() { return id_; }

 private:
  static void drop(void* p) noexcept { Delete()(static_cast<T*>(p)); }
  static inline const std::uint32_t id_ = Spares::enrol(&drop, Bytes);
};

}  // namespace ug
