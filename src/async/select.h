// Racing awaitables: select in fixed or random order, timeout and sleep.
//
// select(a, b, ...) runs every branch concurrently (an Asio parallel group that
// waits for the first completion and cancels the others), then waits until every
// branch has finished. The winner is the first branch, in the chosen order, that
// finished by itself rather than through that cancellation: with a fixed order the
// leftmost such branch wins, so a branch that completed together with a later one
// is preferred; with a random order the scan starts at a random branch, so no
// branch starves the others. A loser that had also finished has its value dropped:
// give select branches whose completion has no side effect, or at most one that
// has. Branches that ignore cancellation hold up the select until they finish.
#pragma once

#include <array>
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
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

template <bool Random, class... Ts, size_t... I>
awaitable<std::variant<ValueOf<Ts>...>> select_impl(std::index_sequence<I...>, awaitable<Ts>... ops) {
  constexpr size_t N = sizeof...(Ts);
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(ex, capture(std::move(ops)), asio::deferred)...)
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // results: (completion order, then exception_ptr and Outcome per branch)
  std::array<const std::exception_ptr*, N> errors{std::get_if<0>(&std::get<2 + 2 * I>(results))...};
  std::array<bool, N> finished{};
  for (size_t i = 0; i < N; ++i) finished[i] = !errors[i] || !is_operation_aborted(*errors[i]);
  size_t start = Random ? random_index(N) : 0;
  size_t winner = N;
  for (size_t k = 0; k < N; ++k) {
    size_t i = (start + k) % N;
    if (finished[i]) {
      winner = i;
      break;
    }
  }
  if (winner == N) std::rethrow_exception(*errors[0]);  // the select itself was cancelled
  if (errors[winner]) std::rethrow_exception(*errors[winner]);
  std::optional<std::variant<ValueOf<Ts>...>> out;
  ((I == winner ? (void)out.emplace(std::in_place_index<I>,
                                    std::move(std::get<1>(std::get<2 + 2 * I>(results))))
                : (void)0),
   ...);
  co_return std::move(*out);
}

}  // namespace detail

// Fixed order: among branches that finished, the leftmost wins. The variant's
// index names the winner.
template <class... Ts>
awaitable<std::variant<ValueOf<Ts>...>> select(awaitable<Ts>... ops) {
  return detail::select_impl<false>(std::index_sequence_for<Ts...>{}, std::move(ops)...);
}

// Random order: among branches that finished, the first from a random start wins.
template <class... Ts>
awaitable<std::variant<ValueOf<Ts>...>> select_random(awaitable<Ts>... ops) {
  return detail::select_impl<true>(std::index_sequence_for<Ts...>{}, std::move(ops)...);
}

// Waits for `d` on the executor of the awaiting coroutine.
awaitable<void> sleep(std::chrono::steady_clock::duration d);

struct Elapsed {
  std::string_view display() const { return "deadline has elapsed"; }
  friend bool operator==(Elapsed, Elapsed) { return true; }
};

// Runs `op` under a deadline `d` from now. The operation wins a tie: when it
// finished together with the deadline its outcome is returned. When the deadline
// wins, `op` is cancelled (and awaited until it has unwound).
template <class T>
awaitable<Result<ValueOf<T>, Elapsed>> timeout(awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto r = co_await select(std::move(op), sleep(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Err(Elapsed{});
}

}  // namespace zv::async
