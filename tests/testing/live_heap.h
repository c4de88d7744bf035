// The bytes the process's allocator holds for live allocations: the
// sanitizer's own count under ASan and TSan (freed memory in their quarantine
// does not count), glibc's otherwise. A test compares two readings.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zv::test {

inline size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks in use, and mapped large ones
#endif
}

}  // namespace zv::test
