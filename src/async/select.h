// Racing awaitables: select in fixed or random order, timeout and sleep.
//
// select(a, b, ...) runs every branch concurrently on one serialised executor (the
// awaiting coroutine's, or a strand over a bare multi-threaded io_context) and
// returns the outcome of the first branch that finishes. At that moment, before any
// other branch runs again, every other branch is cancelled: a toolkit wait that was
// already woken checks for that cancellation before it takes anything, and a branch
// that has not started yet never runs, so no loser takes a value. The select then
// waits until every branch has unwound. Branches start in order (fixed: left to
// right; random: from a random branch), so of branches that are ready at once the
// first started wins. A branch that ignores cancellation and finishes after the
// winner has its value dropped; give select only cancel-safe branches.
// Cancellation: a cancelled select cancels every branch and throws
// operation_aborted, unless a branch had already won (its value is returned).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wait.h"
#include "base/result.h"

namespace zv::async {

namespace detail {

template <class T>
using Outcome = std::variant<std::exception_ptr, ValueOf<T>>;

template <class T>
awaitable<Outcome<T>> capture(awaitable<T> a) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      co_return Outcome<T>(std::in_place_index<1>);
    } else {
      co_return Outcome<T>(std::in_place_index<1>, co_await std::move(a));
    }
  } catch (...) {
    co_return Outcome<T>(std::in_place_index<0>, std::current_exception());
  }
}

bool is_operation_aborted(const std::exception_ptr& e);
size_t random_index(size_t n);
// The executor select runs its branches on: `ex`, or a strand when `ex` is a bare
// io_context executor that may run on several threads.
asio::any_io_executor select_executor(const asio::any_io_executor& ex);

template <class... Ts>
class SelectState final : public WaitOwner {
 public:
  static constexpr size_t N = sizeof...(Ts);
  explicit SelectState(asio::any_io_executor ex) : ex(std::move(ex)) {}
  std::mutex& wait_mutex() override { return mu; }

  // ---- on `ex` only
  bool over() const { return winner != N || cancelled; }
  // The branch `i` won: cancel the others now, so that none of them takes anything.
  // Only a branch inside its operation is cancelled: one that has not started sees
  // over() and returns, and a cancellation delivered to co_spawn's own entry code
  // (before or after the operation) would throw out of the executor's run.
  void claim(size_t i) {
    winner = i;
    for (size_t j = 0; j < N; ++j)
      if (j != i && in_op[j]) signals[j].emit(asio::cancellation_type::terminal);
  }
  void cancel_all(asio::cancellation_type_t t) {
    cancelled = true;
    for (size_t j = 0; j < N; ++j)
      if (in_op[j]) signals[j].emit(t);
  }
  void finish(size_t i) {
    finished[i] = true;
    WakeBatch wake;
    std::lock_guard lock(mu);
    if (--running == 0) wake.add_all(waiters);
  }

  const asio::any_io_executor ex;
  std::array<asio::cancellation_signal, N> signals;
  std::array<bool, N> finished{};
  std::array<bool, N> in_op{};
  size_t winner = N;
  bool cancelled = false;
  std::tuple<std::optional<Outcome<Ts>>...> outcomes;

  // ---- under mu
  std::mutex mu;
  size_t running = N;
  WaitList waiters;
};

// A branch's completion handler. Its cancellation slot is the select's signal for
// the branch; it has no executor of its own, so co_spawn delivers a cancellation
// inline, before anything queued on the executor runs.
template <class St>
struct BranchDone {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr) { st->finish(i); }
  asio::cancellation_slot slot;
  std::shared_ptr<St> st;
  size_t i;
};

template <size_t I, class T, class St>
awaitable<void> select_branch(std::shared_ptr<St> st, awaitable<T> op) {
  if (st->over()) co_return;  // lost before it started: never runs
  st->in_op[I] = true;
  auto out = co_await capture(std::move(op));
  st->in_op[I] = false;
  if (st->over()) co_return;  // ignored its cancellation; the value is dropped
  if (out.index() == 0 && is_operation_aborted(std::get<0>(out))) co_return;
  std::get<I>(st->outcomes).emplace(std::move(out));
  st->claim(I);
}

// Installed in the select's own slot while it waits for its branches.
template <class St>
struct ForwardCancel {
  explicit ForwardCancel(std::shared_ptr<St> st) : st(std::move(st)) {}
  void operator()(asio::cancellation_type_t t) {
    asio::dispatch(st->ex, [st = st, t] { st->cancel_all(t); });
  }
  std::shared_ptr<St> st;
};

// Completes once every branch has finished; a cancellation is passed to the
// branches rather than ending the wait.
template <class St>
auto wait_branches(std::shared_ptr<St> st) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [](auto handler, std::shared_ptr<St> st) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancel<St>>(st);
        auto* w = new WaiterOp<H>(std::move(handler));
        bool parked;
        {
          std::lock_guard lock(st->mu);
          parked = st->running != 0;
          if (parked) st->waiters.push_back(w);
        }
        if (!parked) w->complete({});
      },
      asio::use_awaitable, std::move(st));
}

template <bool Random, class... Ts, size_t... I>
awaitable<std::variant<ValueOf<Ts>...>> select_impl(std::index_sequence<I...>, awaitable<Ts>... ops) {
  constexpr size_t N = sizeof...(Ts);
  using St = SelectState<Ts...>;
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  auto st = std::make_shared<St>(select_executor(co_await asio::this_coro::executor));
  std::tuple<awaitable<Ts>...> pending(std::move(ops)...);
  auto start_one = [&](size_t i) {
    ((I == i ? (void)asio::co_spawn(st->ex, select_branch<I>(st, std::move(std::get<I>(pending))),
                                    BranchDone<St>{st->signals[I].slot(), st, I})
             : (void)0),
     ...);
  };
  size_t first = Random ? random_index(N) : 0;
  for (size_t k = 0; k < N; ++k) start_one((first + k) % N);
  co_await wait_branches(st);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  cs.slot().clear();
  if (st->winner == N) throw boost::system::system_error(asio::error::operation_aborted);
  std::optional<std::variant<ValueOf<Ts>...>> out;
  ((I == st->winner ? [&] {
     auto& o = *std::get<I>(st->outcomes);
     if (o.index() == 0) std::rethrow_exception(std::get<0>(o));
     out.emplace(std::in_place_index<I>, std::move(std::get<1>(o)));
   }()
                    : (void)0),
   ...);
  co_return std::move(*out);
}

}  // namespace detail

// Fixed order: branches start left to right, so of those ready at once the
// leftmost wins. The variant's index names the winner.
template <class... Ts>
awaitable<std::variant<ValueOf<Ts>...>> select(awaitable<Ts>... ops) {
  return detail::select_impl<false>(std::index_sequence_for<Ts...>{}, std::move(ops)...);
}

// Random order: branches start from a random one, so no ready branch starves.
template <class... Ts>
awaitable<std::variant<ValueOf<Ts>...>> select_random(awaitable<Ts>... ops) {
  return detail::select_impl<true>(std::index_sequence_for<Ts...>{}, std::move(ops)...);
}

// Waits for `d` on the executor of the awaiting coroutine.
// Cancellation: a cancelled sleep ends at once with operation_aborted.
awaitable<void> sleep(std::chrono::steady_clock::duration d);
// Waits until `t` (at once when it is past), for deadlines that others move.
awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

struct Elapsed {
  std::string_view display() const { return "deadline has elapsed"; }
  friend bool operator==(Elapsed, Elapsed) { return true; }
};

// Runs `op` under a deadline `d` from now. The operation starts first, so one that
// is ready at once wins even against a deadline already past. When the deadline
// wins, `op` is cancelled (and awaited until it has unwound); a cancel-safe `op`
// then has taken nothing.
template <class T>
awaitable<Result<ValueOf<T>, Elapsed>> timeout(awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto r = co_await select(std::move(op), sleep(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Err(Elapsed{});
}

}  // namespace zv::async
