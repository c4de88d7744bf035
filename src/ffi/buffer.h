// Value buffers: the one allocator behind every ValueBuffer, the growable byte
// vector that values are written into, and the checks on buffers from the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "zorvane_ffi_abi.h"

namespace zv::ffi {

inline constexpr ValueBuffer kEmptyBuffer{0, 0, nullptr};

// A byte vector whose storage comes from the buffer allocator, so that it can be
// handed to the host as a ValueBuffer without copying.
class ByteVec {
 public:
  ByteVec() = default;
  explicit ByteVec(size_t reserve) { grow_to(reserve); }
  ByteVec(const ByteVec&) = delete;
  ByteVec& operator=(const ByteVec&) = delete;
  ByteVec(ByteVec&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteVec& operator=(ByteVec&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~ByteVec() { std::free(data_); }

  // Adopts a buffer that passed check_buffer().
  static ByteVec adopt(ValueBuffer b) {
    ByteVec v;
    if (b.capacity == 0) return v;  // owns no memory, whatever its pointer
    v.data_ = b.data;
    v.len_ = b.len;
    v.cap_ = b.capacity;
    return v;
  }

  ValueBuffer release() && {
    ValueBuffer b{cap_, len_, data_};
    data_ = nullptr;
    len_ = cap_ = 0;
    return b;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }

  void reserve_extra(size_t n) {
    if (cap_ - len_ < n) grow_to(len_ + n);
  }
  void push(uint8_t b) {
    reserve_extra(1);
    data_[len_++] = b;
  }
  void append(const void* p, size_t n) {
    if (n == 0) return;
    reserve_extra(n);
    std::memcpy(data_ + len_, p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  template <class Int>
  void put_be(Int v) {
    uint8_t tmp[sizeof(Int)];
    auto u = static_cast<std::make_unsigned_t<Int>>(v);
    for (size_t i = 0; i < sizeof(Int); ++i) tmp[i] = static_cast<uint8_t>(u >> (8 * (sizeof(Int) - 1 - i)));
    append(tmp, sizeof(Int));
  }

 private:
  void grow_to(size_t want) {
    size_t cap = cap_ ? cap_ : 16;
    while (cap < want) cap = cap > SIZE_MAX / 2 ? want : cap * 2;
    void* p = std::realloc(data_, cap);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    cap_ = cap;
  }

  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// The first rule a buffer from the host breaks, or null when it is sound.
const char* buffer_violation(const ValueBuffer& b);

// Failure status helpers. The status buffer of code 2 holds the text's UTF-8 bytes.
void set_failure(CallStatus* status, int8_t code, ValueBuffer error);
void set_panic(CallStatus* status, std::string_view message);
ValueBuffer string_buffer(std::string_view s);

// The buffer family, shared by the four namespaces.
ValueBuffer buffer_alloc(uint64_t size, CallStatus* status);
ValueBuffer buffer_from_bytes(HostBytes bytes, CallStatus* status);
void buffer_free(ValueBuffer buf, CallStatus* status);
ValueBuffer buffer_reserve(ValueBuffer buf, uint64_t additional, CallStatus* status);

}  // namespace zv::ffi
