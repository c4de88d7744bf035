/*
 * Passes ownership on by handoff: release() and a cancelled wait run grant_locked(), which marks
 * the lock taken for the front waiters before they wake.
 */
#include "async/lock.h"

namespace zv::async::detail {

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(mu_);
  // Refuses even a compatible reader while the queue is non-empty, so it cannot overtake a waiting
  // writer.
  if (!waiters_.empty() || !can_take_locked(exclusive)) return false;
  take_locked(exclusive);
  return true;
}

awaitable<void> LockCore::acquire(bool exclusive) {
  // Success means the lock was handed to us (or free when we looked again).
  co_await async_park(*this, nullptr, [this, exclusive](Waiter* w) {
    if (waiters_.empty() && can_take_locked(exclusive)) {
      take_locked(exclusive);
      return false;
    }
    w->flags = exclusive ? 1 : 0;
    waiters_.push_back(w);
    return true;
  });
}

void LockCore::release(bool exclusive) {
  WakeBatch wake;
  std::lock_guard lock(mu_);
  if (exclusive) writer_ = false; else --readers_;
  grant_locked(wake);
}

void LockCore::grant_locked(WakeBatch& wake) {
  while (Waiter* w = waiters_.front()) {
    bool exclusive = w->flags & 1;
    // With the lock free and read, read, write queued, both readers enter and readers_ == 2 stops
    // the writer.
    if (!can_take_locked(exclusive)) break;
    waiters_.remove(w);
    take_locked(exclusive);
    wake.add(w);
    if (exclusive) break;
  }
}

}  // namespace zv::async::detail
