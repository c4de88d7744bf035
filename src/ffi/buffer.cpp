/*
 * Creates, checks, grows and frees the buffers exchanged with the host. Memory comes from the
 * malloc family, so ByteVec can free or grow what is allocated here, and the reverse. The buffer
 * operations report failure in the status as code 2 with a text.
 */
#include "ffi/buffer.h"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

namespace zv::ffi {
namespace {
// A negative 64-bit length read as unsigned exceeds this: -1 becomes 2^64-1, above 2^63-1 where
// ptrdiff_t has 64 bits.
constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
}

const char* buffer_violation(const ValueBuffer& b) {
  if (b.data == nullptr && b.capacity != 0) return "null buffer with non-zero capacity";
  if (b.data == nullptr && b.len != 0) return "null buffer with non-zero length";
  if (b.capacity > kMaxSize) return "buffer capacity negative or overflowed";
  if (b.len > kMaxSize) return "buffer length negative or overflowed";
  if (b.len > b.capacity) return "buffer length exceeds its capacity";
  return nullptr;
}

// Capacity starts at 16 and doubles as needed, so a 5-byte text gives capacity 16 and length 5.
// Throws std::bad_alloc when memory runs out.
ValueBuffer string_buffer(std::string_view s) {
  ByteVec v(s.size());
  v.append(s);
  return std::move(v).release();
}

// Takes ownership of error: the status receives it, or without a status the temporary ByteVec
// frees it.
void set_failure(CallStatus* status, int8_t code, ValueBuffer error) {
  if (status) {
    status->code = code;
    status->error = error;
  } else {
    ByteVec::adopt(error);  // nobody to hand it to
  }
}

void set_panic(CallStatus* status, std::string_view message) {
  try {
    set_failure(status, 2, string_buffer(message));
  } catch (...) {
    set_failure(status, 2, kEmptyBuffer);
  }
}

namespace {

// A buffer of `size` bytes, zero-filled unless the caller overwrites all of them.
ValueBuffer allocate(uint64_t size, bool zeroed, CallStatus* status) {
  // malloc and calloc may return null for size 0, which would read as a failure below.
  if (size == 0) return kEmptyBuffer;
  if (size > kMaxSize) {
    set_panic(status, "buffer size negative or overflowed");
    return kEmptyBuffer;
  }
  void* p = zeroed ? std::calloc(1, size) : std::malloc(size);
  if (!p) {
    set_panic(status, fmt::format("failed to allocate a buffer of {} bytes", size));
    return kEmptyBuffer;
  }
  return ValueBuffer{size, size, static_cast<uint8_t*>(p)};
}

}  // namespace

ValueBuffer buffer_alloc(uint64_t size, CallStatus* status) { return allocate(size, true, status); }

ValueBuffer buffer_from_bytes(HostBytes bytes, CallStatus* status) {
  if (bytes.len < 0) {
    set_panic(status, "bytes length negative or overflowed");
    return kEmptyBuffer;
  }
  if (bytes.data == nullptr && bytes.len != 0) {
    set_panic(status, "null host slice with non-zero length");
    return kEmptyBuffer;
  }
  if (bytes.len == 0) return kEmptyBuffer;
  ValueBuffer b = allocate(static_cast<uint64_t>(bytes.len), false, status);  // every byte is copied over
  if (b.data) std::memcpy(b.data, bytes.data, static_cast<size_t>(bytes.len));
  return b;
}

void buffer_free(ValueBuffer buf, CallStatus* status) {
  // A buffer that breaks a rule is refused before its pointer is used, so nothing is freed.
  if (const char* v = buffer_violation(buf)) {
    set_panic(status, v);
    return;
  }
  ByteVec::adopt(buf);
}

ValueBuffer buffer_reserve(ValueBuffer buf, uint64_t additional, CallStatus* status) {
  if (const char* v = buffer_violation(buf)) {
    set_panic(status, v);
    return kEmptyBuffer;
  }
  // From here on the buffer is sound and consumed whatever the outcome.
  if (additional > kMaxSize) {
    ByteVec::adopt(buf);
    set_panic(status, "additional buffer length negative or overflowed");
    return kEmptyBuffer;
  }
  // Both terms are at most kMaxSize here, so the 64-bit sum cannot wrap.
  if (buf.len + additional > kMaxSize) {
    ByteVec::adopt(buf);
    set_panic(status, "buffer length plus additional overflowed");
    return kEmptyBuffer;
  }
  const uint64_t want = buf.len + additional;
  // Length 10 and capacity 16 with 6 more needs 16 and returns as is; 7 more reallocates to
  // exactly 17, without ByteVec's doubling.
  if (buf.capacity >= want && buf.capacity != 0) return buf;
  if (want == 0) return buf;
  // A buffer of capacity 0 owns nothing: start a fresh allocation.
  void* old = buf.capacity ? buf.data : nullptr;
  void* p = std::realloc(old, want);
  // A failed realloc leaves the old block allocated, so it has to be released here.
  if (!p) {
    ByteVec::adopt(buf);  // consumed whatever the outcome
    set_panic(status, fmt::format("failed to allocate a buffer of {} bytes", want));
    return kEmptyBuffer;
  }
  return ValueBuffer{want, buf.len, static_cast<uint8_t*>(p)};
}

}  // namespace zv::ffi
