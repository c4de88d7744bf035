// Broadcast channel: every receiver sees every value sent after it subscribed.
//
// The channel holds at most `capacity` values, and only those that some receiver
// has still to take: a value is dropped once every receiver that will see it has
// taken it or gone, so receivers that keep up hold nothing and a channel without
// receivers holds nothing. The sender never waits. A receiver that fell more than
// `capacity` values behind gets one Lagged error telling how many values it
// missed, then goes on with the oldest value still held. Once every sender is
// gone, receivers drain what is held and then get Closed. A sender can wait for
// the last receiver to go (`closed()`).
// Cancellation: a cancelled recv takes nothing (the value stays for the next one);
// a cancelled closed() has no effect.
#pragma once

#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/channel_end.h"
#include "async/wait.h"
#include "base/result.h"

namespace zv::async::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  uint64_t skipped = 0;  // Lagged: values the receiver missed
  std::string display() const {
    return kind == Kind::Closed ? std::string("channel closed")
                                : fmt::format("channel lagged by {}", skipped);
  }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

enum class TryRecvErrorKind { Empty, Closed, Lagged };

// No receiver exists; gives the value back.
template <class T>
struct SendError {
  T value;
  std::string_view display() const { return "channel closed"; }
};

namespace detail {

template <class T>
class State final : public zv::async::detail::WaitOwner {
 public:
  explicit State(size_t cap) : cap(cap ? cap : 1) {}
  std::mutex& wait_mutex() override { return mu; }

  // A held value and the receivers that will still take it: those whose next
  // value is at or before it (a lagging receiver counts for every held value).
  // So the count never falls from one slot to the next, and a slot whose count
  // reaches 0 is the oldest one and leaves at once: buf.front() always has one.
  struct Slot {
    T value;
    size_t unread;
  };

  // A receiver at `next` goes: it no longer counts for the values it has still
  // to take. Moves the values nobody is left to take into `released`.
  void leave_locked(uint64_t next, std::vector<T>& released) {
    for (uint64_t i = next > head ? next - head : 0; i < buf.size(); ++i) --buf[i].unread;
    size_t n = 0;
    while (n < buf.size() && buf[n].unread == 0) ++n;
    released.reserve(n);
    for (; n > 0; --n) {
      released.push_back(std::move(buf.front().value));
      buf.pop_front();
      ++head;
    }
  }

  std::mutex mu;
  std::deque<Slot> buf;
  const size_t cap;
  uint64_t head = 0;  // sequence number of buf.front()
  uint64_t tail = 0;  // sequence number of the next value sent
  size_t senders = 1;
  size_t receivers = 1;
  zv::async::detail::WaitList waiters;     // receivers waiting for a value
  zv::async::detail::WaitList tx_waiters;  // senders waiting for no receiver left
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // Sends to every current receiver; returns how many there are. Fails, giving the
  // value back, when there is none.
  Result<size_t, SendError<T>> send(T v) {
    zv::async::detail::WakeBatch wake;
    std::optional<T> evicted;  // destroyed after the lock
    std::lock_guard lock(s_->mu);
    if (s_->receivers == 0) return Err(SendError<T>{std::move(v)});
    if (s_->buf.size() == s_->cap) {
      evicted.emplace(std::move(s_->buf.front().value));
      s_->buf.pop_front();
      ++s_->head;
    }
    s_->buf.push_back({std::move(v), s_->receivers});
    ++s_->tail;
    wake.add_all(s_->waiters);
    return s_->receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe() const;
  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

  // Completes once no receiver is left (at once when there is none now).
  awaitable<void> closed() const { return closed_impl(s_.shared()); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}

  static awaitable<void> closed_impl(std::shared_ptr<detail::State<T>> s) {
    co_await zv::async::detail::async_park(*s, s, [&](zv::async::detail::Waiter* w) {
      if (s->receivers == 0) return false;
      s->tx_waiters.push_back(w);
      return true;
    });
  }

  zv::async::detail::ChannelEnd<detail::State<T>, zv::async::detail::CountedSender> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  // Values that only this receiver had still to take are dropped.
  ~Receiver() { leave(); }

  // The next value (a copy, or the value itself for the last receiver to take
  // it), Lagged once after falling behind, or Closed once every sender is gone
  // and nothing is left. A receiver must outlive its recv.
  awaitable<Result<T, RecvError>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (auto r = take_locked(); r.ok() || r.error().kind != TryRecvErrorKind::Empty) {
          if (r.ok()) co_return std::move(r).value();
          co_return Err(to_recv_error(r.error()));
        }
      }
      co_await zv::async::detail::async_park(*s_, s_, [this](zv::async::detail::Waiter* w) {
        if (next_ != s_->tail || s_->senders == 0) return false;
        s_->waiters.push_back(w);
        return true;
      });
      zv::async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  struct TryRecvError {
    TryRecvErrorKind kind;
    uint64_t skipped = 0;
  };
  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  // A new receiver of the same channel that starts at the values sent from now on.
  Receiver resubscribe() const {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return Receiver(s_, s_->tail);
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  // Adopts a share the state already counts.
  Receiver(std::shared_ptr<detail::State<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {}

  void leave() {
    auto s = std::move(s_);  // released last
    if (!s) return;
    std::vector<T> released;  // destroyed after the lock
    zv::async::detail::WakeBatch wake;
    std::lock_guard lock(s->mu);
    s->leave_locked(next_, released);
    if (--s->receivers == 0) wake.add_all(s->tx_waiters);
  }

  Result<T, TryRecvError> take_locked() {
    if (next_ < s_->head) {
      uint64_t skipped = s_->head - next_;
      next_ = s_->head;
      return Err(TryRecvError{TryRecvErrorKind::Lagged, skipped});
    }
    if (next_ < s_->tail) {
      auto& slot = s_->buf[next_++ - s_->head];
      if (--slot.unread > 0) return T(slot.value);
      assert(next_ - 1 == s_->head);
      T v = std::move(slot.value);
      s_->buf.pop_front();
      ++s_->head;
      return v;
    }
    return Err(TryRecvError{s_->senders == 0 ? TryRecvErrorKind::Closed : TryRecvErrorKind::Empty});
  }
  static RecvError to_recv_error(const TryRecvError& e) {
    return e.kind == TryRecvErrorKind::Lagged ? RecvError{RecvError::Kind::Lagged, e.skipped}
                                              : RecvError{RecvError::Kind::Closed};
  }

  std::shared_ptr<detail::State<T>> s_;  // counted in `receivers` while set
  uint64_t next_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(s_->mu);
  ++s_->receivers;
  return Receiver<T>(s_.shared(), s_->tail);
}

// A channel that holds the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace zv::async::broadcast
