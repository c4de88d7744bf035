// The host's side of exported futures: a continuation that records the code of every
// call it gets and signals a condition variable, and loops that poll with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zorvane_ffi_abi.h"

namespace host {

class FutureDriver {
 public:
  // Notifies after unlocking, so the woken poller does not wake only to block on the
  // mutex. The state is shared: a poller that sees its code may drop the driver
  // while the continuation is still notifying.
  static void cont(uint64_t data, int8_t code) {
    auto* s = reinterpret_cast<Shared*>(static_cast<uintptr_t>(data));
    std::shared_ptr<Shared> keep;
    {
      std::lock_guard lock(s->mu);
      keep = s->shared_from_this();
      s->codes.push_back(code);
    }
    keep->cv.notify_all();
  }
  uint64_t data() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s_.get())); }
  size_t calls() {
    std::lock_guard lock(s_->mu);
    return s_->codes.size();
  }
  std::vector<int8_t> codes() {
    std::lock_guard lock(s_->mu);
    return s_->codes;
  }
  // Waits for the n-th continuation call and returns its code.
  int8_t wait_call(size_t n) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->codes.size() >= n; });
    return s_->codes[n - 1];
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
      std::unique_lock lock(s_->mu);
      if (!s_->cv.wait_until(lock, deadline, [&] { return s_->codes.size() > before; })) return false;
      if (s_->codes[before] == 0) return true;
    }
  }
  // One poll; true when its continuation is called within `limit`.
  template <class Poll>
  bool poll_and_wait_wake(uint64_t h, Poll poll, std::chrono::milliseconds limit) {
    size_t before = calls();
    poll(h, &FutureDriver::cont, data());
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, limit, [&] { return s_->codes.size() > before; });
  }

 private:
  struct Shared : std::enable_shared_from_this<Shared> {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int8_t> codes;
  };
  const std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace host
