// One end of a channel: a share of the channel's state that tells the state when the
// end is copied and when it goes.
//
// `Hooks::copied(State&)` runs for every copy of a non-empty end (only copyable ends
// need it); `Hooks::dropped(State&)` runs once when the end is destroyed, assigned
// over or reset, and may lock the state and wake its waiters: the state outlives the
// call. A moved-from end holds nothing and tells nothing.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "async/wait.h"

namespace zv::async::detail {

template <class State, class Hooks>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  // Adopts a share the state already counts.
  explicit ChannelEnd(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ChannelEnd(const ChannelEnd& o) : s_(o.s_) {
    if (s_) Hooks::copied(*s_);
  }
  ChannelEnd& operator=(const ChannelEnd& o) {
    ChannelEnd tmp(o);
    std::swap(s_, tmp.s_);
    return *this;
  }
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelEnd() { reset(); }

  // Gives up the share now.
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);  // released after the hook's lock and wake-ups
    Hooks::dropped(*s);
  }
  // Takes the state without telling it; the caller ends the share itself.
  std::shared_ptr<State> release() { return std::move(s_); }

  State* operator->() const { return s_.get(); }
  State& operator*() const { return *s_; }
  const std::shared_ptr<State>& shared() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  bool same_state(const ChannelEnd& o) const { return s_ == o.s_; }

 private:
  std::shared_ptr<State> s_;
};

// Hooks for states that count their ends in `senders` and `receivers` under `mu`,
// and wake `waiters` when the last sender goes.
struct CountedSender {
  template <class S>
  static void copied(S& s) {
    std::lock_guard lock(s.mu);
    ++s.senders;
  }
  template <class S>
  static void dropped(S& s) {
    WakeBatch wake;
    std::lock_guard lock(s.mu);
    if (--s.senders == 0) wake.add_all(s.waiters);
  }
};

// States with `tx_waiters` (senders waiting for no receiver left) have them woken
// when the last receiver goes.
struct CountedReceiver {
  template <class S>
  static void copied(S& s) {
    std::lock_guard lock(s.mu);
    ++s.receivers;
  }
  template <class S>
  static void dropped(S& s) {
    WakeBatch wake;
    std::lock_guard lock(s.mu);
    if constexpr (requires { s.tx_waiters; }) {
      if (--s.receivers == 0) wake.add_all(s.tx_waiters);
    } else {
      --s.receivers;
    }
  }
};

}  // namespace zv::async::detail
