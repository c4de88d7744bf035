// The frame of a synchronous export: arguments are lifted in order, the first
// failed conversion decides the outcome, declared errors become code 1, and any
// other failure becomes code 2 with its message. Nothing escapes to the host.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "ffi/buffer.h"
#include "ffi/handle.h"
#include "ffi/value.h"

#define ZV_EXPORT extern "C" __attribute__((visibility("default")))

namespace zv::ffi {

// One argument's failed conversion, named after the argument.
struct ArgLiftError {
  const char* arg;
  LiftError error;
};

// A distinct address per type, so a conversion can say which declared error it produced.
template <class E>
const void* type_tag() {
  static const char tag = 0;
  return &tag;
}

template <class E>
[[noreturn]] void lift_fail_declared(std::string text, E error) {
  throw LiftError{std::move(text), std::make_shared<E>(std::move(error)), type_tag<E>()};
}

template <class F>
decltype(auto) lift_arg(const char* name, F&& f) {
  try {
    return f();
  } catch (LiftError& e) {
    throw ArgLiftError{name, std::move(e)};
  }
}

inline std::string failed_lift_message(const ArgLiftError& e) {
  return fmt::format("Failed to convert arg '{}':\n{}", e.arg, e.error.text);
}

// Lowers a declared error from a failed conversion when it is of type E.
template <class E>
bool take_declared(LiftError& e, ValueBuffer& out) {
  if constexpr (std::is_void_v<E>) {
    return false;
  } else {
    if (!e.declared || e.declared_type != type_tag<E>()) return false;
    out = lower<E>(*static_cast<E*>(e.declared.get()));
    return true;
  }
}

template <class Ret>
Ret zero_value() {
  if constexpr (std::is_void_v<Ret>) {
    return;
  } else if constexpr (std::is_same_v<Ret, ValueBuffer>) {
    return kEmptyBuffer;
  } else {
    return Ret{};
  }
}

inline const char* panic_text(const std::exception& e) { return *e.what() ? e.what() : "Unknown panic!"; }

// Runs `body` under the frame's rules. Ret is the C return type; E the declared
// error type, or void.
template <class Ret, class E, class F>
Ret call_sync(CallStatus* status, F&& body) noexcept {
  try {
    try {
      return body();
    } catch (ArgLiftError& e) {
      ValueBuffer err;
      if (take_declared<E>(e.error, err)) {
        set_failure(status, 1, err);
      } else {
        set_panic(status, failed_lift_message(e));
      }
    } catch (const std::exception& e) {
      set_panic(status, panic_text(e));
    } catch (...) {
      set_panic(status, "Unknown panic!");
    }
  } catch (...) {
    set_failure(status, 2, kEmptyBuffer);  // lowering the failure itself failed
  }
  return zero_value<Ret>();
}

// C form of a top-level result.
template <class T>
auto to_c(T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return static_cast<int8_t>(v ? 1 : 0);
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v;
  } else if constexpr (requires { std::move(v).into_handle(); }) {
    return std::move(v).into_handle();
  } else {
    return lower<U>(v);
  }
}

// Lifts a by-value scalar argument.
template <class T, class C>
T from_c(C v) {
  if constexpr (std::is_same_v<T, bool>) {
    return bool_from_byte(static_cast<int8_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
Arc<T> require_object(Arc<T>& a) {
  if (!a) throw Panic("null object handle");
  return std::move(a);
}

// Adopts a handle argument at the start of a call so that its reference is
// released on every path; a null handle is refused when the argument is used.
template <class T>
Arc<T> adopt_handle(uint64_t h) {
  return h ? Arc<T>::from_handle(h) : Arc<T>();
}

// The ffibuffer variants: arguments and results as arrays of 8-byte elements.
template <class T>
T elem(const uint64_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline ValueBuffer elem_buffer(const uint64_t* p) {
  return ValueBuffer{p[0], p[1], reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p[2]))};
}
template <class T>
void put_elem(uint64_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
inline void put_elem_buffer(uint64_t* p, const ValueBuffer& b) {
  p[0] = b.capacity;
  p[1] = b.len;
  p[2] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b.data));
}
inline void put_elem_status(uint64_t* p, const CallStatus& s) {
  std::memcpy(p, &s.code, 1);
  put_elem_buffer(p + 1, s.error);
}

}  // namespace zv::ffi
