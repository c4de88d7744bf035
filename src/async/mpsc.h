// Multi-producer, single-consumer channels, bounded and unbounded.
//
// Senders are counted: copying one adds a sender, destroying one removes it, and
// the channel closes when the last sender is gone. Weak senders do not count and
// can be upgraded while a sender lives. `Receiver::close()` stops new sends but
// keeps the queued items readable; destroying the receiver drops them. `recv()`
// yields nothing once the channel is closed and drained; `closed()` waits for the
// close itself, taking nothing.
// Cancellation: a cancelled recv takes nothing; a cancelled send sends nothing (and
// passes on the room it was woken for).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "async/channel_end.h"
#include "async/wait.h"
#include "base/result.h"

namespace zv::async::mpsc {

enum class TrySendErrorKind { Full, Closed };

// A try_send that failed; gives the item back.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  std::string_view display() const {
    return kind == TrySendErrorKind::Full ? "no available capacity" : "channel closed";
  }
};

// A send into a closed channel; gives the item back.
template <class T>
struct SendError {
  T value;
  std::string_view display() const { return "channel closed"; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class T>
class State final : public zv::async::detail::WaitOwner {
 public:
  explicit State(size_t cap) : cap(cap) {}
  std::mutex& wait_mutex() override { return mu; }

  // Under mu.
  bool closed_for_send() const { return rx_closed || senders == 0; }
  bool full() const { return cap != 0 && queue.size() >= cap; }

  void push_locked(T&& v, zv::async::detail::WakeBatch& wake) {
    queue.push_back(std::move(v));
    wake.add_one(rx_waiters);
  }

  // A sender woken for room gave up: the next waiting one gets the room.
  void pass_room_on() {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(mu);
    if (closed_for_send() || !full()) wake.add_one(tx_waiters);
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  bool try_add_sender() {
    std::lock_guard lock(mu);
    if (senders == 0) return false;
    ++senders;
    return true;
  }
  void drop_sender() {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(mu);
    if (--senders == 0) {
      wake.add_all(rx_waiters);
      wake.add_all(closed_waiters);
    }
  }
  void close_rx(bool drop_items) {
    std::deque<T> dropped;
    zv::async::detail::WakeBatch wake;
    {
      std::lock_guard lock(mu);
      rx_closed = true;
      wake.add_all(tx_waiters);
      wake.add_all(rx_waiters);
      wake.add_all(closed_waiters);
      if (drop_items) dropped.swap(queue);
    }
  }

  std::mutex mu;
  std::deque<T> queue;
  const size_t cap;  // 0: unbounded
  size_t senders = 1;
  bool rx_closed = false;
  zv::async::detail::WaitList rx_waiters;
  zv::async::detail::WaitList tx_waiters;
  zv::async::detail::WaitList closed_waiters;  // woken only when the channel closes
};

template <class T>
using StatePtr = std::shared_ptr<State<T>>;

struct SenderEnd {
  template <class S>
  static void copied(S& s) { s.add_sender(); }
  template <class S>
  static void dropped(S& s) { s.drop_sender(); }
};

// Dropping the receiver closes the channel and drops the items still queued.
struct ReceiverEnd {
  template <class S>
  static void dropped(S& s) { s.close_rx(true); }
};

// Handle that counts as a sender while it holds the state.
template <class T>
class SenderBase {
 public:
  // True once the receiver is closed or gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->rx_closed;
  }
  bool same_channel(const SenderBase& o) const { return s_.same_state(o.s_); }

 protected:
  SenderBase() = default;
  explicit SenderBase(StatePtr<T> s) : s_(std::move(s)) {}  // adopts one sender count
  zv::async::detail::ChannelEnd<State<T>, SenderEnd> s_;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;
template <class T>
class WeakUnboundedSender;

// Sending end of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  Sender() = default;  // holds no channel until assigned
  // Queues `v` when there is room, never waiting.
  Status<TrySendError<T>> try_send(T v) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(this->s_->mu);
    if (this->s_->closed_for_send()) return Err(TrySendError<T>{TrySendErrorKind::Closed, std::move(v)});
    if (this->s_->full()) return Err(TrySendError<T>{TrySendErrorKind::Full, std::move(v)});
    this->s_->push_locked(std::move(v), wake);
    return Unit{};
  }

  // Waits for room and queues `v`; fails only when the receiver is closed or gone.
  // Cancelling the send leaves the item unsent.
  awaitable<Status<SendError<T>>> send(T v) { return send_impl(this->s_.shared(), std::move(v)); }

  WeakSender<T> downgrade() const;

 private:
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(detail::StatePtr<T> s) : detail::SenderBase<T>(std::move(s)) {}

  static awaitable<Status<SendError<T>>> send_impl(detail::StatePtr<T> s, T v) {
    for (;;) {
      {
        zv::async::detail::WakeBatch wake;
        std::lock_guard lock(s->mu);
        if (s->closed_for_send()) co_return Err(SendError<T>{std::move(v)});
        if (!s->full()) {
          s->push_locked(std::move(v), wake);
          co_return Unit{};
        }
      }
      co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
        if (s->closed_for_send() || !s->full()) return false;
        s->tx_waiters.push_back(w);
        return true;
      });
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        s->pass_room_on();  // woken for room it will not use
        zv::async::detail::throw_if_cancelled(cs);
      }
    }
  }
};

// Sending end of an unbounded channel; sending never waits.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  UnboundedSender() = default;  // holds no channel until assigned
  Status<SendError<T>> send(T v) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(this->s_->mu);
    if (this->s_->closed_for_send()) return Err(SendError<T>{std::move(v)});
    this->s_->push_locked(std::move(v), wake);
    return Unit{};
  }

  WeakUnboundedSender<T> downgrade() const;

 private:
  friend class WeakUnboundedSender<T>;
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(detail::StatePtr<T> s) : detail::SenderBase<T>(std::move(s)) {}
};

// A sender that does not keep the channel open.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  std::optional<Sender<T>> upgrade() const {
    auto s = s_.lock();
    if (!s || !s->try_add_sender()) return std::nullopt;
    return Sender<T>(std::move(s));
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::weak_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::State<T>> s_;
};

template <class T>
class WeakUnboundedSender {
 public:
  WeakUnboundedSender() = default;
  std::optional<UnboundedSender<T>> upgrade() const {
    auto s = s_.lock();
    if (!s || !s->try_add_sender()) return std::nullopt;
    return UnboundedSender<T>(std::move(s));
  }

 private:
  friend class UnboundedSender<T>;
  explicit WeakUnboundedSender(std::weak_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::State<T>> s_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
  return WeakSender<T>(this->s_.shared());
}
template <class T>
WeakUnboundedSender<T> UnboundedSender<T>::downgrade() const {
  return WeakUnboundedSender<T>(this->s_.shared());
}

// Receiving end of either kind of channel.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next item; nothing once the channel is closed and every queued item was
  // taken. Cancelling a pending recv takes nothing from the channel.
  awaitable<std::optional<T>> recv() { return recv_impl(s_.shared()); }

  // The next item if one is queued, without waiting.
  Result<T, TryRecvError> try_recv() {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s_->mu);
    if (auto v = pop_locked(*s_, wake)) return std::move(*v);
    return Err(s_->closed_for_send() ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Waits until nothing more can arrive (every sender gone, or the receiver
  // closed), taking nothing: the queued items stay readable. Items sent in the
  // meantime do not wake it, so a reader that wants everything waits once.
  awaitable<void> closed() { return closed_impl(s_.shared()); }
  // True once nothing more can arrive.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed_for_send();
  }

  // Refuses further sends; items already queued stay readable.
  void close() { s_->close_rx(false); }

  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(detail::StatePtr<T> s) : s_(std::move(s)) {}

  static std::optional<T> pop_locked(detail::State<T>& s, zv::async::detail::WakeBatch& wake) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    wake.add_one(s.tx_waiters);
    return v;
  }

  static awaitable<std::optional<T>> recv_impl(detail::StatePtr<T> s) {
    for (;;) {
      {
        zv::async::detail::WakeBatch wake;
        std::lock_guard lock(s->mu);
        if (auto v = pop_locked(*s, wake)) co_return v;
        if (s->closed_for_send()) co_return std::nullopt;
      }
      co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
        if (!s->queue.empty() || s->closed_for_send()) return false;
        s->rx_waiters.push_back(w);
        return true;
      });
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  static awaitable<void> closed_impl(detail::StatePtr<T> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed_for_send()) co_return;
      }
      co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
        if (s->closed_for_send()) return false;
        s->closed_waiters.push_back(w);
        return true;
      });
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  zv::async::detail::ChannelEnd<detail::State<T>, detail::ReceiverEnd> s_;
};

// A channel that holds at most `capacity` queued items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity ? capacity : 1);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::State<T>>(0);
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

}  // namespace zv::async::mpsc
