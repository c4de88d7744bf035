// Object handles: library objects shared with the host by reference counting.
// A handle is the address of the object's box (never 0, always even); every
// handle the host holds stands for one counted reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "ffi/value.h"

namespace zv::ffi {

template <class T>
class Arc {
  struct alignas(8) Box {
    template <class... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    std::atomic<uint64_t> count{1};
    T value;
  };

 public:
  Arc() = default;
  Arc(const Arc& o) : box_(o.box_) { retain(box_); }
  Arc(Arc&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  Arc& operator=(Arc o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~Arc() { release(box_); }

  template <class... A>
  static Arc make(A&&... args) {
    Arc a;
    a.box_ = new Box(std::forward<A>(args)...);
    return a;
  }

  // Adopts the reference a handle stands for.
  static Arc from_handle(uint64_t handle) {
    if (handle == 0) throw Panic("null object handle");
    Arc a;
    a.box_ = reinterpret_cast<Box*>(static_cast<uintptr_t>(handle));
    return a;
  }
  // Hands this reference to the host.
  uint64_t into_handle() && { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(std::exchange(box_, nullptr))); }
  uint64_t handle() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(box_)); }

  static uint64_t clone_handle(uint64_t handle) {
    retain(reinterpret_cast<Box*>(static_cast<uintptr_t>(handle)));
    return handle;
  }
  static void free_handle(uint64_t handle) { release(reinterpret_cast<Box*>(static_cast<uintptr_t>(handle))); }

  explicit operator bool() const { return box_ != nullptr; }
  T* get() const { return box_ ? &box_->value : nullptr; }
  T* operator->() const { return &box_->value; }
  T& operator*() const { return box_->value; }
  uint64_t use_count() const { return box_ ? box_->count.load(std::memory_order_acquire) : 0; }

 private:
  static void retain(Box* b) {
    if (b) b->count.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Box* b) {
    if (b && b->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
  }

  Box* box_ = nullptr;
};

template <class T>
struct Conv<Arc<T>> {
  static void write(const Arc<T>& v, ByteVec& out) { out.put_be<uint64_t>(Arc<T>(v).into_handle()); }
  static Arc<T> read(Reader& r) { return Arc<T>::from_handle(r.get_be<uint64_t>()); }
};

}  // namespace zv::ffi
