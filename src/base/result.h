// Result<T, E>: a value or an error, for feature code that reports errors as values.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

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

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

  friend bool operator==(const Result& a, const Result& b) { return a.v_ == b.v_; }

 private:
  std::variant<T, E> v_;
};

// Result<void, E> is spelled Result<Unit, E>.
template <class E>
using Status = Result<Unit, E>;

}  // namespace zv
