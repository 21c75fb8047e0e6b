#pragma once
// Shared ownership with a plain (non-atomic) reference count, for objects
// that live on one worker at a time.
//
// May touch: only the count inside the object it points at.
//
// The count is an ordinary integer: every copy, move and release of an
// Rc<T> to one object must happen on one thread at a time. An object may
// still move to another worker, as long as every reference to it goes with
// it in one step that orders memory, such as a closure posted to the other
// loop (the post queue's lock makes everything written before the post
// visible to the loop that runs it). Nothing else may hold a reference
// across that step.
#include <cstdint>
#include <utility>

namespace ug {

// Base of a counted object; the count starts at zero and make_rc takes the
// first reference.
class RcObject {
 public:
  RcObject() = default;
  RcObject(const RcObject&) = delete;
  RcObject& operator=(const RcObject&) = delete;

 protected:
  ~RcObject() = default;

 private:
  template <class T>
  friend class Rc;
  std::uint32_t refs_ = 0;
};

template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  // Takes a reference to an object made with new (or already counted).
  explicit Rc(T* p) noexcept : p_(p) { acquire(); }
  Rc(const Rc& o) noexcept : p_(o.p_) { acquire(); }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }
  Rc& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~Rc() { release(); }

  void reset() noexcept { Rc().swap(*this); }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // This is the only reference to the object (on the thread that owns it).
  bool sole() const noexcept { return p_ != nullptr && static_cast<RcObject*>(p_)->refs_ == 1; }
  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Rc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  void acquire() noexcept {
    if (p_) ++static_cast<RcObject*>(p_)->refs_;
  }
  void release() noexcept {
    if (p_ && --static_cast<RcObject*>(p_)->refs_ == 0) delete p_;
  }
  T* p_ = nullptr;
};

template <class T, class... Args>
Rc<T> make_rc(Args&&... args) {
  return Rc<T>(new T(std::forward<Args>(args)...));
}

}  // namespace ug
