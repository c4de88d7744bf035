#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace zv {
namespace {

// Threads take reservations, write them, and hand them to one another to
// release, so mappings go back to the pool and out again while others do the
// same; a reused mapping must be whole and writable, and never given to two
// holders at once.
TEST(ReservedStress, TakenAndReleasedFromManyThreadsAtOnce) {
  constexpr int kThreads = 6, kRounds = 300;
  std::mutex mu;
  std::vector<Bytes> handed;  // released by whichever thread comes next
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const size_t n = 4096 * (1 + (t + i) % 64);
        auto r = Bytes::reserved(n);
        if (!r) continue;  // every mapping held at this moment
        const uint8_t mark = static_cast<uint8_t>(t * 31 + i);
        r->data[0] = mark;
        r->data[n - 1] = mark;
        std::this_thread::yield();
        if (r->bytes[0] != mark || r->bytes[n - 1] != mark) broken.fetch_add(1);
        Bytes other;
        {
          std::lock_guard lock(mu);
          handed.push_back(r->bytes.slice(n - 1));
          if (handed.size() > 3) {
            other = std::move(handed.front());
            handed.erase(handed.begin());
          }
        }
        r->bytes = {};
        other = {};  // may be the last holder of another thread's mapping
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  handed.clear();
  EXPECT_TRUE(Bytes::reserved(Bytes::kMaxReserved));
}

}  // namespace
}  // namespace zv
