// Driving an exported future to its end from a host thread, and what it ended with.
#pragma once

#include <cstdint>
#include <chrono>
#include <future>
#include <optional>

#include "host/future_driver.h"
#include "host/harness.h"

namespace host {

// The outcome of an exported future or a synchronous call: its code, its value
// (scalar results) or its buffer (the result on success, the error otherwise).
struct Outcome {
  int code = -1;
  uint64_t value = 0;
  ByteList buffer;
};

// The code of an Outcome whose future was not ready within its limit.
constexpr int kNotReady = -2;

// Drives the future on the calling thread until it is ready; then completes and
// frees it. With a limit, a future not ready by then is freed unfinished and the
// outcome's code is kNotReady.
template <class Complete>
Outcome finish_future(uint64_t future, void (*poll)(uint64_t, ZvFutureContinuation, uint64_t), Complete complete,
                      void (*free)(uint64_t), std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  FutureDriver d;
  if (!limit) {
    d.drive(future, poll);
  } else if (!d.drive_for(future, poll, *limit)) {
    free(future);
    return Outcome{kNotReady, 0, {}};
  }
  Status st;
  Outcome o;
  complete(future, &st, o);
  free(future);
  o.code = st.code();
  if (o.code != 0) o.buffer = st.error_bytes();
  return o;
}

inline Outcome finish_u64(uint64_t future, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return finish_future(
      future, ffi_zorvane_ffi_future_poll_u64,
      [](uint64_t f, CallStatus* st, Outcome& o) { o.value = ffi_zorvane_ffi_future_complete_u64(f, st); },
      ffi_zorvane_ffi_future_free_u64, limit);
}

inline Outcome finish_i8(uint64_t future, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return finish_future(
      future, ffi_zorvane_ffi_future_poll_i8,
      [](uint64_t f, CallStatus* st, Outcome& o) {
        o.value = static_cast<uint64_t>(ffi_zorvane_ffi_future_complete_i8(f, st));
      },
      ffi_zorvane_ffi_future_free_i8, limit);
}

inline Outcome finish_buffer(uint64_t future, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return finish_future(
      future, ffi_zorvane_ffi_future_poll_buffer,
      [](uint64_t f, CallStatus* st, Outcome& o) {
        ValueBuffer b = ffi_zorvane_ffi_future_complete_buffer(f, st);
        if (st->code == 0) o.buffer = take(b);
      },
      ffi_zorvane_ffi_future_free_buffer, limit);
}

inline Outcome finish_void(uint64_t future, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return finish_future(
      future, ffi_zorvane_ffi_future_poll_void,
      [](uint64_t f, CallStatus* st, Outcome&) { ffi_zorvane_ffi_future_complete_void(f, st); },
      ffi_zorvane_ffi_future_free_void, limit);
}

// The same on a thread of its own, for a test that goes on meanwhile.
inline std::future<Outcome> drive_u64(uint64_t future) { return std::async(std::launch::async, [future] { return finish_u64(future); }); }
inline std::future<Outcome> drive_i8(uint64_t future) { return std::async(std::launch::async, [future] { return finish_i8(future); }); }
inline std::future<Outcome> drive_buffer(uint64_t future) {
  return std::async(std::launch::async, [future] { return finish_buffer(future); });
}
inline std::future<Outcome> drive_void(uint64_t future) { return std::async(std::launch::async, [future] { return finish_void(future); }); }

}  // namespace host
