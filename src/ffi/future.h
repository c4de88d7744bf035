// Exported futures: the handle the host polls for an asynchronous export.
//
// A body is a coroutine that runs only inside the host's poll, on the polling
// thread. It is spawned on a PollExecutor: work submitted to it from any thread is
// queued and the host is woken (continuation code 1); the next poll runs the queued
// work. The executor's execution context is a runtime io_context (the polling
// thread's runtime, else the fallback runtime, chosen when the body first needs
// it), so timers and channels work inside bodies.
//
// Three locks. The body lock (body, result slot) is taken first; the queue lock
// (work queued for the next poll) and the continuation lock (continuation state)
// are taken under it or alone, never one under the other, and neither is held
// while the body lock is taken. The queue lock is never held while work runs. The
// continuation is called under the continuation lock, so it must not poll, cancel
// or free the same future before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/asio_internals.h"
#include "ffi/buffer.h"

namespace zv::ffi {

// A body's outcome, lowered for the host.
struct Lowered {
  int8_t code = 0;                    // 0 value, 1 declared error, 2 unexpected failure
  uint64_t bits = 0;                  // a scalar result
  ValueBuffer value = kEmptyBuffer;   // a buffer result
  ValueBuffer error = kEmptyBuffer;   // codes 1 and 2
};
void free_lowered(Lowered& l);

namespace detail {

// A type-erased, move-only function R(A...).
template <class R, class... A>
class Erased {
 public:
  Erased() = default;
  template <class F>
  explicit Erased(F&& f) : p_(new Impl<std::decay_t<F>>(std::forward<F>(f))) {}
  R operator()(A... a) { return p_->run(std::forward<A>(a)...); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R run(A... a) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R run(A... a) override { return f(std::forward<A>(a)...); }
    F f;
  };
  std::unique_ptr<Base> p_;
};

class FutureState;

// Hands a body's outcome to its future; the body calls it once, where it finishes.
class BodyEnd {
 public:
  explicit BodyEnd(std::shared_ptr<FutureState> s) noexcept : s_(std::move(s)) {}
  void operator()(Lowered out) noexcept;

 private:
  std::shared_ptr<FutureState> s_;
};

// A body is the bottom frame of its own thread of execution (started without
// co_spawn, inside the poll).
using BodyEntry = async::EntryPoint;

// Work queued on a body's executor.
using Task = Erased<void>;
// Builds the body's coroutine on the first poll; it ends by calling the BodyEnd.
using BodyFactory = Erased<BodyEntry, BodyEnd>;
// An operation that is a plain function: it runs on the first poll and its
// outcome is stored at once, with no coroutine and no queued work.
using ImmediateBody = Erased<Lowered>;

// Test seam: when set, a submit from outside the future's poll calls `hook` after
// its work is queued and before the host is woken, so a test can hold a wake in
// flight while the host polls. Hidden like the rest; not part of the C interface.
void set_queued_hook(void (*hook)());

}  // namespace detail

// The continuation state of a future (Empty, Waked, Set, Cancelled). Every
// transition, and every call of a continuation, happens under its lock.
class Continuation {
 public:
  enum class State { Empty, Waked, Set, Cancelled };

  // A waker fired: Set calls its callback with 1 and becomes Empty; Empty becomes Waked.
  void wake();
  // The body is pending: remember (callback, data), or answer at once when a wake
  // or a cancellation is already recorded; a replaced continuation gets 0.
  void store(ZvFutureContinuation cb, uint64_t data);
  // A poll left the body pending: as store, but when the poll's budget ran out with
  // work still queued the new continuation is answered 1 at once (a replaced one
  // gets 0) instead of being remembered.
  void store_pending(ZvFutureContinuation cb, uint64_t data, bool work_left);
  // Becomes Cancelled; a stored continuation gets 0.
  void cancel();
  State state();
  // Whether cancel has run; read without the lock, so that a poll that a wake just
  // started does not wait for the waking thread to leave the continuation.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  State state_ = State::Empty;
  ZvFutureContinuation cb_ = nullptr;
  uint64_t data_ = 0;
};

// The executor of a body: queues work for the host's next poll and wakes the host.
class PollExecutor {
 public:
  explicit PollExecutor(std::shared_ptr<detail::FutureState> s) noexcept : s_(std::move(s)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const;
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  PollExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    submit(detail::Task(std::forward<F>(f)));
  }
  friend bool operator==(const PollExecutor& a, const PollExecutor& b) noexcept { return a.s_ == b.s_; }
  friend bool operator!=(const PollExecutor& a, const PollExecutor& b) noexcept { return a.s_ != b.s_; }

 private:
  void submit(detail::Task t) const;
  std::shared_ptr<detail::FutureState> s_;
};

// A new future whose body `make()` builds on the first poll; returns its handle.
uint64_t new_future(detail::BodyFactory make);
// A new future whose body `run()` is a plain function, run on the first poll.
uint64_t new_immediate_future(detail::ImmediateBody run);
// A new future that finishes with `outcome` on its first poll (a failed argument lift).
uint64_t new_finished_future(Lowered outcome);

void future_poll(uint64_t handle, ZvFutureContinuation callback, uint64_t data);
void future_cancel(uint64_t handle);
void future_free(uint64_t handle);
// Takes the stored outcome and drops the body; false when the slot was empty.
bool future_take(uint64_t handle, Lowered& out);

template <class CT>
CT future_complete(uint64_t handle, CallStatus* status) {
  Lowered l;
  if (!future_take(handle, l)) {
    set_failure(status, 3, kEmptyBuffer);
  } else if (l.code != 0) {
    set_failure(status, l.code, l.error);
  } else if constexpr (std::is_same_v<CT, ValueBuffer>) {
    return l.value;
  } else if constexpr (!std::is_void_v<CT>) {
    CT v;
    std::memcpy(&v, &l.bits, sizeof v);
    return v;
  }
  if constexpr (std::is_same_v<CT, ValueBuffer>) {
    return kEmptyBuffer;
  } else if constexpr (!std::is_void_v<CT>) {
    return CT{};
  }
}

}  // namespace zv::ffi
