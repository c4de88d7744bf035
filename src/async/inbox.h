// An actor's input: one ordered sequence of two kinds of entries, many producers,
// one consumer.
//
// Items are bounded: at most `capacity` queued items; `try_send` refuses one when
// they are full, `send` waits for room. Control inputs are never refused for room,
// only when the inbox is closed. Both kinds come out in the order they were
// handed in (per producer, and as their sends were serialised across producers).
// A control input whose type `C` has `static bool coalesce(C& newest, C& in)` is
// first offered to the newest queued entry when that entry is a control input:
// `coalesce` returns true when it merged `in` into `newest` (so `in` takes no
// entry of its own). It runs under the inbox's lock and must not throw; an
// entry that is not the newest is never touched, so merging never moves anything
// across another entry.
//
// Senders are counted and weak senders upgrade while one lives, as in mpsc.
// `Receiver::close()` refuses further sends and keeps the queued entries
// readable; destroying the receiver drops them. `recv()` yields nothing once the
// inbox is closed (or every sender gone) and drained.
// Cancellation: a cancelled recv takes nothing; a cancelled send sends nothing
// (and passes on the room it was woken for).
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "async/channel_end.h"
#include "async/mpsc.h"
#include "async/wait.h"
#include "base/result.h"

namespace zv::async::inbox {

using mpsc::SendError;
using mpsc::TryRecvError;
using mpsc::TrySendError;
using mpsc::TrySendErrorKind;

template <class C>
concept Coalescing = requires(C& a, C& b) {
  { C::coalesce(a, b) } -> std::same_as<bool>;
};

namespace detail {

template <class C, class I>
class State final : public zv::async::detail::WaitOwner {
 public:
  using Entry = std::variant<C, I>;
  explicit State(size_t cap) : cap(cap) {}
  std::mutex& wait_mutex() override { return mu; }

  // Under mu.
  bool closed_for_send() const { return rx_closed || senders == 0; }
  bool full() const { return items >= cap; }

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
    if (--senders == 0) wake.add_all(rx_waiters);
  }
  void close_rx(bool drop_entries) {
    std::deque<Entry> dropped;
    zv::async::detail::WakeBatch wake;
    {
      std::lock_guard lock(mu);
      rx_closed = true;
      wake.add_all(tx_waiters);
      wake.add_all(rx_waiters);
      if (drop_entries) {
        dropped.swap(queue);
        items = 0;
      }
    }
  }

  std::mutex mu;
  std::deque<Entry> queue;
  size_t items = 0;  // queued entries that are items
  const size_t cap;
  size_t senders = 1;
  bool rx_closed = false;
  zv::async::detail::WaitList rx_waiters;
  zv::async::detail::WaitList tx_waiters;  // senders waiting for item room
};

template <class C, class I>
using StatePtr = std::shared_ptr<State<C, I>>;

}  // namespace detail

template <class C, class I>
class Sender;
template <class C, class I>
class Receiver;
template <class C, class I>
class WeakSender;
template <class C, class I>
std::pair<Sender<C, I>, Receiver<C, I>> channel(size_t capacity);

template <class C, class I>
class Sender {
 public:
  Sender() = default;  // holds no inbox until assigned

  // Queues a control input (or merges it into the newest one); fails only when
  // the inbox is closed.
  Status<SendError<C>> send_control(C c) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s_->mu);
    if (s_->closed_for_send()) return Err(SendError<C>{std::move(c)});
    if constexpr (Coalescing<C>) {
      if (!s_->queue.empty()) {
        if (auto* newest = std::get_if<0>(&s_->queue.back()); newest && C::coalesce(*newest, c)) return Unit{};
      }
    }
    s_->queue.emplace_back(std::in_place_index<0>, std::move(c));
    wake.add_one(s_->rx_waiters);
    return Unit{};
  }

  // Queues an item when there is room, never waiting.
  Status<TrySendError<I>> try_send(I v) {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s_->mu);
    if (s_->closed_for_send()) return Err(TrySendError<I>{TrySendErrorKind::Closed, std::move(v)});
    if (s_->full()) return Err(TrySendError<I>{TrySendErrorKind::Full, std::move(v)});
    push_item_locked(*s_, std::move(v), wake);
    return Unit{};
  }

  // Waits for item room and queues `v`; fails only when the inbox is closed.
  awaitable<Status<SendError<I>>> send(I v) { return send_impl(s_.shared(), std::move(v)); }

  // True once the receiver is closed or gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->rx_closed;
  }

  WeakSender<C, I> downgrade() const;

 private:
  friend class WeakSender<C, I>;
  friend std::pair<Sender, Receiver<C, I>> channel<C, I>(size_t capacity);
  explicit Sender(detail::StatePtr<C, I> s) : s_(std::move(s)) {}

  static void push_item_locked(detail::State<C, I>& s, I&& v, zv::async::detail::WakeBatch& wake) {
    s.queue.emplace_back(std::in_place_index<1>, std::move(v));
    ++s.items;
    wake.add_one(s.rx_waiters);
  }

  static awaitable<Status<SendError<I>>> send_impl(detail::StatePtr<C, I> s, I v) {
    for (;;) {
      {
        zv::async::detail::WakeBatch wake;
        std::lock_guard lock(s->mu);
        if (s->closed_for_send()) co_return Err(SendError<I>{std::move(v)});
        if (!s->full()) {
          push_item_locked(*s, std::move(v), wake);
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

  zv::async::detail::ChannelEnd<detail::State<C, I>, mpsc::detail::SenderEnd> s_;
};

// A sender that does not keep the inbox open.
template <class C, class I>
class WeakSender {
 public:
  WeakSender() = default;
  std::optional<Sender<C, I>> upgrade() const {
    auto s = s_.lock();
    if (!s || !s->try_add_sender()) return std::nullopt;
    return Sender<C, I>(std::move(s));
  }

 private:
  friend class Sender<C, I>;
  explicit WeakSender(std::weak_ptr<detail::State<C, I>> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::State<C, I>> s_;
};

template <class C, class I>
WeakSender<C, I> Sender<C, I>::downgrade() const {
  return WeakSender<C, I>(s_.shared());
}

template <class C, class I>
class Receiver {
 public:
  using Entry = std::variant<C, I>;  // index 0: control input, 1: item

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The next entry; nothing once the inbox is closed and drained.
  awaitable<std::optional<Entry>> recv() { return recv_impl(s_.shared()); }

  // The next entry if one is queued, without waiting.
  Result<Entry, TryRecvError> try_recv() {
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s_->mu);
    if (auto v = pop_locked(*s_, wake)) return std::move(*v);
    return Err(s_->closed_for_send() ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Refuses further sends; entries already queued stay readable.
  void close() { s_->close_rx(false); }

  // Queued entries, and how many of them are items.
  size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }
  size_t items() const {
    std::lock_guard lock(s_->mu);
    return s_->items;
  }

 private:
  friend std::pair<Sender<C, I>, Receiver> channel<C, I>(size_t capacity);
  explicit Receiver(detail::StatePtr<C, I> s) : s_(std::move(s)) {}

  static std::optional<Entry> pop_locked(detail::State<C, I>& s, zv::async::detail::WakeBatch& wake) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<Entry> v(std::move(s.queue.front()));
    s.queue.pop_front();
    if (v->index() == 1) {
      --s.items;
      wake.add_one(s.tx_waiters);
    }
    return v;
  }

  static awaitable<std::optional<Entry>> recv_impl(detail::StatePtr<C, I> s) {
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

  zv::async::detail::ChannelEnd<detail::State<C, I>, mpsc::detail::ReceiverEnd> s_;
};

// An inbox that holds at most `capacity` queued items (at least 1) and any
// number of control inputs.
template <class C, class I>
std::pair<Sender<C, I>, Receiver<C, I>> channel(size_t capacity) {
  auto s = std::make_shared<detail::State<C, I>>(capacity ? capacity : 1);
  return {Sender<C, I>(s), Receiver<C, I>(s)};
}

}  // namespace zv::async::inbox
