// Object handles: counted references, consumption on every path, one destruction.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/harness.h"
#include "zvtest.h"

namespace {

using host::Enc;
using host::Status;

// Tracks how many fixture counters exist while references to them are cloned, passed to calls and
// freed. A call uses up the references it is given, so a host that wants to keep its handle clones
// it first and passes the clone. The live count is global to the fixture library, so tests compare
// it with a value read at their start and not with zero.
uint32_t alive() {
  Status st;
  return zvtest_fn_func_counters_alive(&st);
}

TEST(Handles, CloneFreeAndConsumingCalls) {
  const uint32_t before = alive();
  Status st;
  uint64_t h = zvtest_fn_constructor_counter_new(3, &st);
  ASSERT_NE(h, 0u);
  // Library objects have even handles, which leaves the odd ones for host objects.
  EXPECT_EQ(h % 2, 0u);
  EXPECT_EQ(alive(), before + 1);

  // A method consumes the clone it is given; the kept reference stays.
  EXPECT_EQ(zvtest_fn_clone_counter(h, &st), h);
  EXPECT_EQ(zvtest_fn_method_counter_value(h, &st), 3u);
  EXPECT_EQ(alive(), before + 1);

  // A failed argument lift still releases the handle's reference.
  zvtest_fn_clone_counter(h, &st);
  Status failed;
  // One byte where the point needs four, so the lift fails after the handle has been handed over.
  EXPECT_EQ(zvtest_fn_method_counter_add(h, host::to_buffer(Enc().u8(1)), &failed), 0u);
  EXPECT_EQ(failed.code(), 2);
  EXPECT_EQ(failed.message(), "Failed to convert arg 'p':\nnot enough bytes remaining in buffer (1 < 4)");
  EXPECT_EQ(alive(), before + 1);

  // Object arguments are consumed too.
  zvtest_fn_clone_counter(h, &st);
  zvtest_fn_clone_counter(h, &st);
  // The same object is both receiver and argument, so the call uses two references; hence the two
  // clones above.
  uint64_t m = zvtest_fn_method_counter_merged(h, h, &st);
  EXPECT_EQ(alive(), before + 2);
  // 3 + 3 = 6. This call uses up the sole reference to m, so the merged counter is gone again on
  // the next line.
  EXPECT_EQ(zvtest_fn_method_counter_value(m, &st), 6u);
  EXPECT_EQ(alive(), before + 1);

  zvtest_fn_free_counter(h, &st);
  EXPECT_EQ(alive(), before);
  EXPECT_TRUE(st.untouched());
}

TEST(Handles, NullHandleIsRefused) {
  Status st;
  EXPECT_EQ(zvtest_fn_method_counter_value(0, &st), 0u);
  EXPECT_EQ(st.code(), 2);
  // Handle 0 is refused with a status before any object is touched.
  EXPECT_EQ(st.message(), "null object handle");
}

TEST(Handles, ConcurrentReleasesDestroyOnce) {
  const uint32_t before = alive();
  Status st;
  uint64_t h = zvtest_fn_constructor_counter_new(0, &st);
  constexpr int kThreads = 8, kPerThread = 2000;
  // Lays in 8 * 2000 = 16000 extra references. Each loop pass in a thread adds one and drops two,
  // so together the threads use up exactly these and the original reference survives.
  for (int i = 0; i < kThreads * kPerThread; ++i) zvtest_fn_clone_counter(h, &st);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([h] {
      // Each thread has its own status, so the calls share nothing but the counter.
      CallStatus s{0, {0, 0, nullptr}};
      for (int i = 0; i < kPerThread; ++i) {
        zvtest_fn_clone_counter(h, &s);
        zvtest_fn_free_counter(h, &s);
        zvtest_fn_free_counter(h, &s);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(alive(), before + 1);
  zvtest_fn_free_counter(h, &st);
  EXPECT_EQ(alive(), before);
}

}  // namespace
