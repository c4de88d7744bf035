// Watch channel: one shared value that every holder can read and wait on.
//
// Each send replaces the value and bumps its version. A receiver remembers the
// version it last saw; `changed()` waits for a newer one and reports false once
// every sender is gone and nothing new is left to see. Senders and receivers are
// copyable; the channel closes when the last sender is destroyed. A receiver must
// outlive the waits made on it.
// Cancellation: a cancelled changed() or wait_for() marks nothing seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/channel_end.h"
#include "async/wait.h"

namespace zv::async::watch {

namespace detail {

template <class T>
class State final : public zv::async::detail::WaitOwner {
 public:
  explicit State(T v) : value(std::move(v)) {}
  std::mutex& wait_mutex() override { return mu; }

  std::mutex mu;
  T value;
  uint64_t version = 0;
  size_t senders = 1;
  size_t receivers = 1;
  zv::async::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // Replaces the value and wakes every waiting receiver. Returns whether any
  // receiver exists.
  bool send(T v) {
    return send_modify([&](T& cur) { cur = std::move(v); });
  }
  // Changes the value in place under the channel's lock; `f` must not block.
  template <class F>
  bool send_modify(F&& f) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s_->mu);
    f(s_->value);
    ++s_->version;
    wake.add_all(s_->waiters);
    return s_->receivers != 0;
  }

  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  Receiver<T> subscribe() const;
  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  zv::async::detail::ChannelEnd<detail::State<T>, zv::async::detail::CountedSender> s_;
};

template <class T>
class Receiver {
 public:
  // The current value, leaving it unseen.
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  void mark_changed() { seen_ = UINT64_MAX; }
  bool sender_alive() const {
    std::lock_guard lock(s_->mu);
    return s_->senders != 0;
  }

  // Waits for a value this receiver has not seen and marks it seen: true. False
  // once every sender is gone and the last value was seen.
  awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->senders == 0) co_return false;
      }
      co_await park();
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  // Waits until the value satisfies `pred` (checked at once, then at each change)
  // and returns it, marked seen; nothing when every sender is gone first.
  template <class Pred>
  awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        seen_ = s_->version;
        if (pred(static_cast<const T&>(s_->value))) co_return s_->value;
        if (s_->senders == 0) co_return std::nullopt;
      }
      co_await park();
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  Receiver(std::shared_ptr<detail::State<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  auto park() {
    return zv::async::detail::async_park(*s_, s_.shared(), [this](zv::async::detail::Waiter* w) {
      if (s_->version != seen_ || s_->senders == 0) return false;
      s_->waiters.push_back(w);
      return true;
    });
  }

  zv::async::detail::ChannelEnd<detail::State<T>, zv::async::detail::CountedReceiver> s_;
  uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  ++s_->receivers;
  return Receiver<T>(s_.shared(), s_->version);
}

// A channel holding `initial`, which the first receiver counts as seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace zv::async::watch
