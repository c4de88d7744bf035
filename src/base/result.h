// Result<T, E>: a value or an error, for feature code that reports errors as values.
#pragma once

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

namespace detail {
// Ends the process: value() on an error, or error() on a value.
[[noreturn]] inline void bad_result_access(bool wanted_value) {
  std::fputs(wanted_value ? "zorvane: Result::value() called on an error\n"
                          : "zorvane: Result::error() called on a value\n",
             stderr);
  std::abort();
}
}  // namespace detail

template <class E>
struct Err {
  // A constructor (not aggregate initialisation) so that Err(e) also compiles
  // with clang 14, which the fuzz build uses.
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// The value a computation of type T yields, with Unit for void.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() and error() check the case in every build and end the process with a
  // message on a wrong access; operator* and operator-> are unchecked.
  T& value() & { check(true); return *std::get_if<0>(&v_); }
  const T& value() const& { check(true); return *std::get_if<0>(&v_); }
  T&& value() && { check(true); return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { assert(ok()); return std::get_if<0>(&v_); }
  const T* operator->() const { assert(ok()); return std::get_if<0>(&v_); }
  T& operator*() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& operator*() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& operator*() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }

  E& error() & { check(false); return *std::get_if<1>(&v_); }
  const E& error() const& { check(false); return *std::get_if<1>(&v_); }
  E&& error() && { check(false); return std::move(*std::get_if<1>(&v_)); }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) detail::bad_result_access(want_value);
  }
  std::variant<T, E> v_;
};

// Result<void, E> is spelled Result<Unit, E>.
template <class E>
using Status = Result<Unit, E>;

}  // namespace zv
