// The buffer family through the C interface.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/harness.h"

namespace {

using host::Status;

// Allocates, fills, grows and frees library-owned buffers through the exported C functions, and
// checks the capacity, length and bytes that come back. A ValueBuffer travels by value: reserve
// consumes its argument and returns the replacement, so the caller must go on with the returned
// one, and a buffer that owns memory ends in free or host::take. Malformed buffers, slices and
// sizes must give status code 2 instead of a crash. The tests share no state.
TEST(BufferExports, AllocFromBytesReserveFree) {
  Status st;
  ValueBuffer empty = ffi_zorvane_ffi_buffer_alloc(0, &st);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(empty.capacity, 0u);
  ffi_zorvane_ffi_buffer_free(ValueBuffer{0, 0, nullptr}, &st);

  ValueBuffer zeros = ffi_zorvane_ffi_buffer_alloc(5, &st);
  EXPECT_EQ(zeros.len, 5u);
  EXPECT_EQ(zeros.capacity, 5u);
  EXPECT_EQ(host::take(zeros), host::ByteList(5, 0));

  ValueBuffer none = ffi_zorvane_ffi_buffer_from_bytes(HostBytes{0, nullptr}, &st);
  EXPECT_EQ(none.len, 0u);
  ffi_zorvane_ffi_buffer_free(none, &st);

  const uint8_t abc[] = {'a', 'b', 'c'};
  ValueBuffer b = ffi_zorvane_ffi_buffer_from_bytes(HostBytes{3, abc}, &st);
  b = ffi_zorvane_ffi_buffer_reserve(b, 10, &st);
  EXPECT_EQ(b.len, 3u);
  // The second argument of reserve is room beyond the length, not a total: 3 bytes in use plus 10
  // more needs at least 13.
  EXPECT_GE(b.capacity, 13u);
  EXPECT_EQ(host::take(b), host::bytes_of("abc"));
  EXPECT_TRUE(st.untouched());
}

TEST(BufferExports, OneAllocatorAcrossNamespaces) {
  Status st;
  const uint8_t data[] = {1, 2, 3, 4};
  // Made by one namespace, grown by a second and freed by a third: this works only if the three
  // exports share one allocator.
  ValueBuffer b = ffi_zorvane_net_buffer_from_bytes(HostBytes{4, data}, &st);
  b = ffi_zorvane_common_buffer_reserve(b, 1000, &st);
  ASSERT_GE(b.capacity, 1004u);
  // The host may write into the spare capacity itself, as long as it then raises len to cover what
  // it wrote.
  b.data[4] = 5;
  b.len = 5;
  EXPECT_EQ(host::ByteList(b.data, b.data + 5), (host::ByteList{1, 2, 3, 4, 5}));
  ffi_zorvane_datatrack_buffer_free(b, &st);
  EXPECT_TRUE(st.untouched());
}

struct Broken {
  const char* name;
  ValueBuffer buf;
  const char* text;
};

TEST(BufferExports, BrokenBuffersAreRefusedUnread) {
  // Pointers that must never be dereferenced: the checks come first.
  auto* bogus = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0x10));
  // Each row breaks one rule with the text expected for it. The row with capacity 16 and length
  // UINT64_MAX is also longer than its capacity, so its text shows that the overflow check runs
  // before that comparison.
  const Broken cases[] = {
      {"null data, capacity", {8, 0, nullptr}, "null buffer with non-zero capacity"},
      {"null data, length", {0, 8, nullptr}, "null buffer with non-zero length"},
      {"capacity overflows", {UINT64_MAX, 0, bogus}, "buffer capacity negative or overflowed"},
      {"length overflows", {16, UINT64_MAX, bogus}, "buffer length negative or overflowed"},
      {"length above capacity", {4, 5, bogus}, "buffer length exceeds its capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st;
    ffi_zorvane_ffi_buffer_free(c.buf, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), c.text);

    // A fresh status, since st already holds the error from free; reserve must refuse the same
    // buffer with the same text.
    Status st2;
    ValueBuffer r = ffi_zorvane_ffi_buffer_reserve(c.buf, 1, &st2);
    EXPECT_EQ(st2.code(), 2);
    EXPECT_EQ(st2.message(), c.text);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.len, 0u);
    EXPECT_EQ(r.capacity, 0u);
  }
}

TEST(BufferExports, BrokenSlicesAndSizes) {
  {
    Status st;
    ValueBuffer r = ffi_zorvane_ffi_buffer_from_bytes(HostBytes{3, nullptr}, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "null host slice with non-zero length");
    EXPECT_EQ(r.data, nullptr);
  }
  {
    // A real address, so that the refusal comes from the length of -1 and not from the null check.
    const uint8_t x = 0;
    Status st;
    ffi_zorvane_ffi_buffer_from_bytes(HostBytes{-1, &x}, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "bytes length negative or overflowed");
  }
  {
    Status st;
    ValueBuffer b = host::to_buffer(std::string_view("xy"));
    ValueBuffer r = ffi_zorvane_ffi_buffer_reserve(b, UINT64_MAX, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(st.message(), "additional buffer length negative or overflowed");
    EXPECT_EQ(r.data, nullptr);  // b was consumed (ASan reports a leak otherwise)
  }
  {
    Status st;
    ValueBuffer r = ffi_zorvane_ffi_buffer_alloc(UINT64_MAX, &st);
    EXPECT_EQ(st.code(), 2);
    EXPECT_EQ(r.data, nullptr);
  }
}

TEST(BufferExports, EmptyBufferWithPointerOwnsNothing) {
  // Capacity 0 owns no memory whatever its pointer holds: freeing must not touch it.
  uint8_t local = 7;
  Status st;
  ffi_zorvane_ffi_buffer_free(ValueBuffer{0, 0, &local}, &st);
  EXPECT_TRUE(st.untouched());
  ValueBuffer r = ffi_zorvane_ffi_buffer_reserve(ValueBuffer{0, 0, &local}, 4, &st);
  EXPECT_GE(r.capacity, 4u);
  // Reserving on capacity 0 has to allocate new memory; growing in place would hand a stack
  // address to the take below.
  EXPECT_NE(r.data, &local);
  host::take(r);
}

}  // namespace
