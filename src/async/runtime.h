// Runtimes: the core runtime shared by every long-lived task, the one-thread
// fallback runtime for bodies polled outside any runtime, and the blocking pool.
//
// A Runtime is an io_context run by a fixed set of worker threads. None of them
// is ever stopped: each lives from its first use until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zv::async {

// The core workers' name, "zorvane-ffi-core" (16 characters) where the platform
// allows it; Linux keeps 15 characters, so there the name is its 15-character prefix.
inline constexpr const char* kCoreThreadFullName = "zorvane-ffi-core";
#if defined(__linux__)
inline constexpr const char* kCoreThreadName = "zorvane-ffi-cor";
#else
inline constexpr const char* kCoreThreadName = kCoreThreadFullName;
#endif

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts `threads` workers (at least one), each named `thread_name` when given.
  // Throws std::system_error when no worker can be started; workers already
  // started are then stopped and joined.
  Runtime(size_t threads, const char* thread_name);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& context() { return ioc_; }
  executor_type executor() { return ioc_.get_executor(); }
  size_t worker_count() const { return threads_.size(); }

  // The runtime whose worker runs the calling thread, or null.
  static Runtime* current();

 private:
  void stop_and_join();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide multi-threaded runtime: one worker per available processor,
// workers named kCoreThreadName. Built by the first caller (concurrent first
// callers wait for that one build); never shut down. Throws std::system_error when
// no worker thread can be created; a later call tries again.
Runtime& core_runtime();
// True once core_runtime() has built the runtime.
bool core_runtime_built();

// The one-thread runtime for bodies polled on threads that belong to no runtime;
// built on first need, driven forever by its own thread. Throws like core_runtime().
Runtime& fallback_runtime();

// The runtime of the calling thread if it belongs to one, else the core runtime.
Runtime& current_or_core_runtime();
// The runtime of the calling thread if it belongs to one, else the fallback runtime.
Runtime& current_or_fallback_runtime();

// Threads for blocking work (file reads). Started on demand, named
// kCoreThreadName, up to a fixed maximum; idle threads wait for work forever.
class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads);
  // Lets queued and running jobs finish, then ends the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Starts a thread when none is idle and the maximum is not reached.
  // Throws std::system_error when no thread exists and none can be started.
  void submit(std::function<void()> job);
  size_t thread_count() const;

 private:
  void worker();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  size_t max_threads_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// The process-wide blocking pool, created on first use.
BlockingPool& blocking_pool();

}  // namespace zv::async
