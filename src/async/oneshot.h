// One-shot reply channel: one value, sent at most once.
//
// The receiver learns when the sender was dropped without sending; the sender can
// look at, or wait for, the receiver going away (the caller gave up).
// Cancellation: a cancelled recv takes nothing (the value stays); a cancelled
// closed() has no effect.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/channel_end.h"
#include "async/wait.h"
#include "base/result.h"

namespace zv::async::oneshot {

// The sender was dropped without sending.
struct RecvError {
  std::string_view display() const { return "channel closed"; }
  friend bool operator==(RecvError, RecvError) { return true; }
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
class State final : public zv::async::detail::WaitOwner {
 public:
  std::mutex& wait_mutex() override { return mu; }

  std::mutex mu;
  std::optional<T> value;
  bool tx_gone = false;
  bool rx_gone = false;
  zv::async::detail::WaitList rx_waiters;
  zv::async::detail::WaitList tx_waiters;  // waiting for the receiver to go
};

struct SenderEnd {
  template <class S>
  static void dropped(S& s) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s.mu);
    s.tx_gone = true;
    wake.add_all(s.rx_waiters);
  }
};

// Dropping the receiver closes it; closing it twice tells the sender once.
struct ReceiverEnd {
  template <class S>
  static void close(S& s) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s.mu);
    if (s.rx_gone) return;
    s.rx_gone = true;
    wake.add_all(s.tx_waiters);
  }
  template <class S>
  static void dropped(S& s) { close(s); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;

  // Delivers `v`; gives it back when the receiver is gone. Consumes the sender.
  Result<Unit, T> send(T v) {
    auto s = s_.release();
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s->mu);
    s->tx_gone = true;
    if (s->rx_gone) return Err(std::move(v));
    s->value.emplace(std::move(v));
    wake.add_all(s->rx_waiters);
    return Unit{};
  }

  // True once the receiver was closed or dropped.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->rx_gone;
  }

  // Completes once the receiver is closed or dropped.
  awaitable<void> closed() { return closed_impl(s_.shared()); }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  static awaitable<void> closed_impl(std::shared_ptr<detail::State<T>> s) {
    co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
      if (s->rx_gone) return false;
      s->tx_waiters.push_back(w);
      return true;
    });
  }

  zv::async::detail::ChannelEnd<detail::State<T>, detail::SenderEnd> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The value, or RecvError when the sender was dropped without sending. Once the
  // value was taken, later calls fail with RecvError. Cancelling a pending recv
  // leaves the value in place for a later one.
  awaitable<Result<T, RecvError>> recv() { return recv_impl(s_.shared()); }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    return Err(s_->tx_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Tells the sender that nobody waits any more; a value already sent stays readable.
  void close() {
    if (s_) detail::ReceiverEnd::close(*s_);
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  static awaitable<Result<T, RecvError>> recv_impl(std::shared_ptr<detail::State<T>> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          T v = std::move(*s->value);
          s->value.reset();
          co_return v;
        }
        if (s->tx_gone) co_return Err(RecvError{});
      }
      co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
        if (s->value || s->tx_gone) return false;
        s->rx_waiters.push_back(w);
        return true;
      });
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  zv::async::detail::ChannelEnd<detail::State<T>, detail::ReceiverEnd> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zv::async::oneshot
