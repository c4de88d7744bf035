// The host's side of exported futures: a continuation that records the code of every
// call it gets and signals a condition variable, and loops that poll with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zorvane_ffi_abi.h"

namespace host {

class FutureDriver {
 public:
  static void cont(uint64_t data, int8_t code) {
    auto* d = reinterpret_cast<FutureDriver*>(static_cast<uintptr_t>(data));
    std::lock_guard lock(d->mu_);
    d->codes_.push_back(code);
    d->cv_.notify_all();
  }
  uint64_t data() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
  size_t calls() {
    std::lock_guard lock(mu_);
    return codes_.size();
  }
  std::vector<int8_t> codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }
  // Waits for the n-th continuation call and returns its code.
  int8_t wait_call(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return codes_.size() >= n; });
    return codes_[n - 1];
  }
  // Polls until the continuation reports ready; returns the number of polls.
  template <class Poll>
  int drive(uint64_t h, Poll poll) {
    for (int polls = 1;; ++polls) {
      size_t before = calls();
      poll(h, &FutureDriver::cont, data());
      if (wait_call(before + 1) == 0) return polls;
    }
  }
  // Polls until the continuation reports ready or `limit` has passed; whether it
  // got ready.
  template <class Poll>
  bool drive_for(uint64_t h, Poll poll, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t before = calls();
      poll(h, &FutureDriver::cont, data());
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return codes_.size() > before; })) return false;
      if (codes_[before] == 0) return true;
    }
  }
  // One poll; true when its continuation is called within `limit`.
  template <class Poll>
  bool poll_and_wait_wake(uint64_t h, Poll poll, std::chrono::milliseconds limit) {
    size_t before = calls();
    poll(h, &FutureDriver::cont, data());
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return codes_.size() > before; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int8_t> codes_;
};

}  // namespace host
