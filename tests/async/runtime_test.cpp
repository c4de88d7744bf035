#include "async/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/task.h"
#include "testing/result_matchers.h"

namespace zv::async {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using test::block_on;

// Latch of this libstdc++ can miss a wake-up; a plain counting latch.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void count_down() {
    std::lock_guard l(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return n_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

std::string this_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(CoreRuntime, ConcurrentFirstCallersShareOneRuntimeWithNamedWorkers) {
  constexpr int kCallers = 8;
  Latch start(kCallers);
  Runtime* seen[kCallers] = {};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &core_runtime();
    });
  for (auto& t : callers) t.join();
  for (auto* rt : seen) EXPECT_EQ(rt, seen[0]);
  EXPECT_TRUE(core_runtime_built());

  unsigned n = std::thread::hardware_concurrency();
  EXPECT_EQ(core_runtime().worker_count(), n ? n : 1);

  // A task on the runtime runs on a worker named as the platform allows and
  // sees its runtime as the current one.
  auto [name, current] = block_on(core_runtime(), []() -> awaitable<std::pair<std::string, Runtime*>> {
    co_return std::pair{this_thread_name(), Runtime::current()};
  }());
  EXPECT_EQ(name, kCoreThreadName);
#if defined(__linux__)
  EXPECT_EQ(std::string(kCoreThreadName), "zorvane-ffi-cor");
#else
  EXPECT_EQ(std::string(kCoreThreadName), "zorvane-ffi-core");
#endif
  EXPECT_EQ(current, &core_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(CoreRuntime, TasksSpawnedFromATaskStayOnItsRuntime) {
  Runtime rt(2, nullptr);
  Runtime* inner = block_on(rt, []() -> awaitable<Runtime*> {
    auto h = spawn([]() -> awaitable<Runtime*> { co_return Runtime::current(); });
    auto r = co_await h.join();
    co_return r.ok() ? *r : nullptr;
  }());
  EXPECT_EQ(inner, &rt);
}

TEST(FallbackRuntime, OneWorkerBuiltOnce) {
  Runtime& a = fallback_runtime();
  Runtime& b = fallback_runtime();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.worker_count(), 1u);
  EXPECT_EQ(&current_or_fallback_runtime(), &a);  // the test thread has no runtime
}

TEST(BlockingPool, RunsJobsOnNamedThreadsAndGrowsWhenBusy) {
  BlockingPool pool(4);
  Latch all_running(3);
  Latch release(1);
  std::vector<std::string> names(3);
  Latch done(3);
  for (int i = 0; i < 3; ++i)
    pool.submit([&, i] {
      names[i] = this_thread_name();
      all_running.count_down();
      release.wait();
      done.count_down();
    });
  all_running.wait();  // three jobs block at once: the pool grew to three threads
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
  done.wait();
  for (auto& n : names) EXPECT_EQ(n, "zorvane-ffi-cor");
}

TEST(SpawnBlocking, ReturnsTheValueOrTheFailure) {
  // The blocking pool is process-wide and may still be finishing the wake-up of
  // the awaiting task after it resumed; like the library's runtimes, this one
  // lives until the process ends.
  static Runtime& rt = *new Runtime(1, nullptr);
  auto r = block_on(rt, []() -> awaitable<Result<std::string, JoinError>> {
    co_return co_await spawn_blocking([] { return this_thread_name(); }).join();
  }());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "zorvane-ffi-cor");

  auto failed = block_on(rt, []() -> awaitable<Result<int, JoinError>> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }).join();
  }());
  ASSERT_THAT(failed, IsErr());
  EXPECT_EQ(failed.error().display(), "task failed: disk on fire");
}

}  // namespace
}  // namespace zv::async
