/*
 * Runs coroutine work on io_context worker threads and blocking jobs on a separate pool that grows
 * on demand. Each Runtime worker records its Runtime in a thread-local, which the current_or_*
 * functions consult before turning to a lazily built process-wide one. Pool threads share one job
 * queue under mu_; submit() fills it and worker() empties it.
 */
#include "async/runtime.h"

#include <pthread.h>

#include <system_error>

namespace zv::async {
namespace {

// Blocking pool threads never set this, so code inside a job sees no current runtime.
thread_local Runtime* t_current = nullptr;

void set_thread_name(const char* name) {
  if (!name) return;
#if defined(__APPLE__)
  pthread_setname_np(name);
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

std::atomic<Runtime*> g_core{nullptr};

}  // namespace

Runtime::Runtime(size_t threads, const char* thread_name) : work_(ioc_.get_executor()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, thread_name] {
        set_thread_name(thread_name);
        t_current = this;
        for (;;) {
          try {
            // After an exception run() may be entered again without restart(); a normal return
            // ends the worker.
            ioc_.run();
            return;  // stopped
          } catch (...) {
            // A handler let an exception escape; the worker goes on serving the others.
          }
        }
      });
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread would terminate the process.
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Runtime* Runtime::current() { return t_current; }

Runtime& core_runtime() {
  if (Runtime* rt = g_core.load(std::memory_order_acquire)) return *rt;
  static std::mutex build_mu;
  std::lock_guard lock(build_mu);
  if (Runtime* rt = g_core.load(std::memory_order_acquire)) return *rt;
  unsigned n = std::thread::hardware_concurrency();
  // Never destroyed: tasks still running at exit are abandoned with it.
  auto* rt = new Runtime(n ? n : 1, kCoreThreadName);
  g_core.store(rt, std::memory_order_release);
  return *rt;
}

bool core_runtime_built() { return g_core.load(std::memory_order_acquire) != nullptr; }

Runtime& fallback_runtime() {
  static std::atomic<Runtime*> cell{nullptr};
  if (Runtime* rt = cell.load(std::memory_order_acquire)) return *rt;
  static std::mutex build_mu;
  std::lock_guard lock(build_mu);
  if (Runtime* rt = cell.load(std::memory_order_acquire)) return *rt;
  auto* rt = new Runtime(1, nullptr);
  cell.store(rt, std::memory_order_release);
  return *rt;
}

Runtime& current_or_core_runtime() {
  if (Runtime* rt = Runtime::current()) return *rt;
  return core_runtime();
}

Runtime& current_or_fallback_runtime() {
  if (Runtime* rt = Runtime::current()) return *rt;
  return fallback_runtime();
}

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // idle_ still counts threads that were notified but have not yet woken, so it is compared with
  // the whole queue: one idle thread and two queued jobs give 1 < 2, and another thread starts if
  // the maximum allows.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  try {
    std::thread(&BlockingPool::worker, this).detach();
    // The new thread blocks on mu_ until submit() returns, so it cannot take a job before it is
    // counted.
    ++threads_;
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      jobs_.pop_back();
      throw;
    }
    cv_.notify_one();  // the existing threads will get to it
  }
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  set_thread_name(kCoreThreadName);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    // Even when stopping, a thread leaves only once the queue is empty.
    if (jobs_.empty()) {  // stopping
      --threads_;
      exited_.notify_all();
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // jobs catch their own exceptions
    // Destroys the job's captures while mu_ is free, so a destructor that calls submit() cannot
    // deadlock.
    job = nullptr;
    lock.lock();
  }
}

BlockingPool& blocking_pool() {
  // Never destroyed: its detached threads use it until the process ends.
  static BlockingPool* pool = new BlockingPool(64);
  return *pool;
}

}  // namespace zv::async
