// The frame of an asynchronous export: lift the arguments now, run the operation
// as the body of an exported future, lower its outcome when it finishes.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "ffi/frame.h"
#include "ffi/future.h"

namespace zv::ffi {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// Lowers a finished operation's value for a future of C kind CT.
template <class CT, class V>
Lowered lower_value(V&& v) {
  Lowered l;
  if constexpr (std::is_void_v<CT>) {
    (void)v;
  } else if constexpr (std::is_same_v<CT, ValueBuffer>) {
    l.value = to_c(std::forward<V>(v));
  } else {
    CT c = static_cast<CT>(to_c(std::forward<V>(v)));
    std::memcpy(&l.bits, &c, sizeof c);
  }
  return l;
}

inline Lowered lowered_failure(int8_t code, ValueBuffer error) {
  Lowered l;
  l.code = code;
  l.error = error;
  return l;
}

inline Lowered lowered_panic(const char* text) {
  try {
    return lowered_failure(2, string_buffer(text));
  } catch (...) {
    return lowered_failure(2, kEmptyBuffer);
  }
}

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Ex>
struct IsAwaitable<boost::asio::awaitable<T, Ex>> : std::true_type {};

// Lowers a finished operation's outcome: a value, or code 1 for a declared error.
template <class CT, class E, class R>
Lowered lower_outcome(R&& r) {
  if constexpr (IsResult<std::decay_t<R>>::value) {
    if (!r.ok()) return lowered_failure(1, lower<E>(r.error()));
    return lower_value<CT>(std::move(*r));
  } else {
    return lower_value<CT>(std::forward<R>(r));
  }
}

// The body: runs the operation, lowers its outcome (code 2 for an escaped
// exception) and hands it to the future.
template <class CT, class E, class Call>
BodyEntry run_body(Call call, BodyEnd end) {
  Lowered out;
  try {
    auto r = co_await call();
    out = lower_outcome<CT, E>(std::move(r));
  } catch (const std::exception& e) {
    out = lowered_panic(panic_text(e));
  } catch (...) {
    out = lowered_panic("Unknown panic!");
  }
  end(out);
}

// The same for an operation that is a plain function.
template <class CT, class E, class Call>
Lowered run_immediate(Call& call) noexcept {
  try {
    return lower_outcome<CT, E>(call());
  } catch (const std::exception& e) {
    return lowered_panic(panic_text(e));
  } catch (...) {
    return lowered_panic("Unknown panic!");
  }
}

}  // namespace detail

// Starts an asynchronous export. `lift()` lifts the arguments (throwing
// ArgLiftError on the first failure) and returns a callable that starts the
// operation, an awaitable of V or Result<V, E>, or V or Result<V, E> itself for an
// operation that is a plain function (it runs on the first poll, with no
// coroutine). A failed lift does not fail the call: the future finishes with it
// on the first poll. Never throws.
template <class CT, class E, class V, class Lift>
uint64_t start_async(const char* ns, Lift&& lift) noexcept {
  (void)ns;
  try {
    try {
      auto call = lift();
      if constexpr (detail::IsAwaitable<decltype(call())>::value) {
        return new_future(detail::BodyFactory([call = std::move(call)](detail::BodyEnd end) mutable {
          return detail::run_body<CT, E>(std::move(call), std::move(end));
        }));
      } else {
        return new_immediate_future(detail::ImmediateBody([call = std::move(call)]() mutable {
          return detail::run_immediate<CT, E>(call);
        }));
      }
    } catch (ArgLiftError& e) {
      ValueBuffer err;
      if (take_declared<E>(e.error, err)) return new_finished_future(detail::lowered_failure(1, err));
      return new_finished_future(detail::lowered_failure(2, string_buffer(failed_lift_message(e))));
    } catch (const std::exception& e) {
      return new_finished_future(detail::lowered_panic(panic_text(e)));
    }
  } catch (...) {
    return 0;  // not even a future could be made (out of memory)
  }
}

}  // namespace zv::ffi
