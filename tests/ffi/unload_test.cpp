// A host that loads the library on demand and unloads it when done: the
// library's runtime threads outlive every handle, so the library must stay
// mapped after dlclose. This program does not link the library.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "zorvane_ffi.h"

namespace {

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

template <class F>
F* symbol(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F*>(p);
}

// Loads the library, makes a polled incoming manager (which starts the
// runtime), frees everything and unloads it; three times, with the runtime's
// workers running on in between.
TEST(Unload, RuntimeThreadsOutliveDlclose) {
  for (int round = 0; round < 3; ++round) {
    void* lib = dlopen(ZV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* from_bytes = symbol<decltype(ffi_zorvane_ffi_buffer_from_bytes)>(lib, "ffi_zorvane_ffi_buffer_from_bytes");
    auto* buffer_free = symbol<decltype(ffi_zorvane_ffi_buffer_free)>(lib, "ffi_zorvane_ffi_buffer_free");
    auto* polled = symbol<decltype(zorvane_ffi_fn_func_polled_incoming_data_stream_manager)>(
        lib, "zorvane_ffi_fn_func_polled_incoming_data_stream_manager");
    auto* free_manager =
        symbol<decltype(zorvane_ffi_fn_free_incomingdatastreammanager)>(lib, "zorvane_ffi_fn_free_incomingdatastreammanager");
    auto* free_queue =
        symbol<decltype(zorvane_ffi_fn_free_incomingstreamqueue)>(lib, "zorvane_ffi_fn_free_incomingstreamqueue");
    ASSERT_FALSE(testing::Test::HasFailure());

    uint8_t no_limit = 0;  // optional<u64>: absent
    CallStatus st{};
    ValueBuffer arg = from_bytes(HostBytes{1, &no_limit}, &st);
    ASSERT_EQ(st.code, 0);
    ValueBuffer out = polled(arg, &st);
    ASSERT_EQ(st.code, 0);
    ASSERT_EQ(out.len, 16u);  // {manager, streams}
    const uint64_t manager = be64(out.data), queue = be64(out.data + 8);
    buffer_free(out, &st);
    free_manager(manager, &st);
    free_queue(queue, &st);
    ASSERT_EQ(st.code, 0);

    ASSERT_EQ(dlclose(lib), 0) << dlerror();
    void* still = dlopen(ZV_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << "the library was unmapped by dlclose";
    if (still) dlclose(still);
    // Unmapped code would be run by the workers within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace
