// Async mutex and read-write lock. Guards may be held across co_await; waiting for
// the lock is an awaitable that can be cancelled (a cancelled wait holds nothing).
//
// Both are fair: waiters are served in arrival order, and a waiting writer holds
// back readers that arrive after it. The lock must outlive its guards and waits.
// Cancellation: a cancelled lock()/read()/write() holds nothing; a lock granted to
// it just before the cancellation goes on to the next waiter.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/wait.h"
#include "base/result.h"

namespace zv::async {

namespace detail {

// FIFO shared/exclusive semaphore behind Mutex and RwLock. A released lock is
// handed over to the next waiters under the state's mutex.
class LockCore final : public WaitOwner {
 public:
  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  std::mutex& wait_mutex() override { return mu_; }
  void waiter_cancelled(Waiter* w, WakeBatch& wake) override { grant_locked(wake); }

  bool try_acquire(bool exclusive);
  awaitable<void> acquire(bool exclusive);
  void release(bool exclusive);

 private:
  bool can_take_locked(bool exclusive) const {
    return exclusive ? (!writer_ && readers_ == 0) : !writer_;
  }
  void take_locked(bool exclusive) {
    if (exclusive) writer_ = true; else ++readers_;
  }
  void grant_locked(WakeBatch& wake);

  std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;  // flags: 1 for exclusive
};

}  // namespace detail

template <class T = void>
class Mutex {
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
  using Ref = std::add_lvalue_reference_t<T>;

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    Ref operator*() const requires(!std::is_void_v<T>) { return m_->value_; }
    T* operator->() const requires(!std::is_void_v<T>) { return &m_->value_; }
    // Releases the lock before the guard's end of life.
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->core_.release(true);
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<Guard> lock() {
    if (!core_.try_acquire(true)) co_await core_.acquire(true);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::LockCore core_;
  [[no_unique_address]] Stored value_;
};

template <class T = void>
class RwLock {
  using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
  using Ref = std::add_lvalue_reference_t<T>;
  using ConstRef = std::add_lvalue_reference_t<std::add_const_t<T>>;

  template <bool Exclusive>
  class GuardBase {
   public:
    GuardBase(GuardBase&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    GuardBase& operator=(GuardBase&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~GuardBase() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->core_.release(Exclusive);
    }

   protected:
    friend class RwLock;
    explicit GuardBase(RwLock* l) : l_(l) {}
    RwLock* l_;
  };

 public:
  class ReadGuard : public GuardBase<false> {
   public:
    ConstRef operator*() const requires(!std::is_void_v<T>) { return this->l_->value_; }
    const T* operator->() const requires(!std::is_void_v<T>) { return &this->l_->value_; }

   private:
    friend class RwLock;
    using GuardBase<false>::GuardBase;
  };
  class WriteGuard : public GuardBase<true> {
   public:
    Ref operator*() const requires(!std::is_void_v<T>) { return this->l_->value_; }
    T* operator->() const requires(!std::is_void_v<T>) { return &this->l_->value_; }

   private:
    friend class RwLock;
    using GuardBase<true>::GuardBase;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  awaitable<ReadGuard> read() {
    if (!core_.try_acquire(false)) co_await core_.acquire(false);
    co_return ReadGuard(this);
  }
  awaitable<WriteGuard> write() {
    if (!core_.try_acquire(true)) co_await core_.acquire(true);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::LockCore core_;
  [[no_unique_address]] Stored value_;
};

}  // namespace zv::async
