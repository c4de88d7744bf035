// Awaiting an asynchronous host method.
//
// The library calls the method entry with a completion callback and callback
// data naming a one-shot result slot, then waits on the slot without blocking a
// thread. The host completes exactly once, from any thread, possibly before the
// entry returns. The callback data is a slot id (index and generation) in a
// process-wide table, never an address: a second completion, or one with data the
// host was not given, finds no live slot and touches nothing. An outcome that
// arrives after the wait was abandoned, or that nobody took, is disposed of: its
// buffer freed and, for a result that holds host objects, those objects released
// (on the thread that completes or abandons the call).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/wait.h"

#include "base/result.h"
#include "ffi/buffer.h"
#include "ffi/value.h"

namespace zv::ffi {

// What a host call delivered; the buffers belong to the holder.
struct HostCallOutcome {
  CallStatus status{0, kEmptyBuffer};
  ValueBuffer return_value = kEmptyBuffer;  // value form, code 0
};
// The one buffer the status code makes meaningful, taken out of `o`: the return
// value for code 0, the error buffer for any other code. The other buffer is the
// host's and is never adopted or freed.
ValueBuffer take_meaningful_buffer(HostCallOutcome& o);
void free_outcome(HostCallOutcome& o);

// The completion callbacks handed to the host with each call.
void foreign_future_complete_buffer(uint64_t data, HostCallResult result);
void foreign_future_complete_void(uint64_t data, HostCallResultVoid result);

namespace detail {

class HostResultSlot;

// One call from Waiting to Done or Abandoned. Destroying it before the outcome
// was taken abandons the wait; either way the HostFuture's free runs once.
class HostCallWait {
 public:
  // `dispose` takes an outcome that nobody will read.
  explicit HostCallWait(void (*dispose)(HostCallOutcome&));
  HostCallWait(const HostCallWait&) = delete;
  HostCallWait& operator=(const HostCallWait&) = delete;
  ~HostCallWait();

  uint64_t data() const { return data_; }
  HostFuture* future() { return &future_; }
  // Marks the call as started (the entry was called): free will be owed.
  void started() { started_ = true; }
  boost::asio::awaitable<HostCallOutcome> outcome();

 private:
  void finish();
  std::shared_ptr<HostResultSlot> slot_;
  uint64_t data_;
  HostFuture future_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace detail

// Calls an asynchronous host method and waits for its outcome. `invoke(complete,
// data, future)` calls the method entry; `complete` is the completion callback of
// the method's form (HostCallResult when ValueForm, else HostCallResultVoid).
// Nothing is called until the awaitable is first resumed. `dispose` takes an
// outcome that arrives after the wait was abandoned (see dispose_outcome).
template <bool ValueForm, class Invoke>
boost::asio::awaitable<HostCallOutcome> await_host_call(Invoke invoke,
                                                        void (*dispose)(HostCallOutcome&) = &free_outcome) {
  detail::HostCallWait wait(dispose);
  // The entry may hold this thread: wake-ups deferred here run elsewhere meanwhile.
  async::release_deferred_wakes();
  if constexpr (ValueForm) {
    invoke(&foreign_future_complete_buffer, wait.data(), wait.future());
  } else {
    invoke(&foreign_future_complete_void, wait.data(), wait.future());
  }
  wait.started();
  co_return co_await wait.outcome();
}

// How a host call (synchronous or asynchronous) failed.
template <class E>
struct HostCallError {
  enum class Kind {
    Declared,    // status 1 with a readable error of the declared type
    Unexpected,  // status 2 or another code: `message` is the host's text
    BadReturn,   // status 0 but the return value did not lift: `message` is the conversion error
    BadError,    // status 1 but the error buffer did not lift: `message` says so, with the conversion error
    Undeclared,  // status 1 from a method without a declared error
  };
  Kind kind;
  std::optional<std::conditional_t<std::is_void_v<E>, Unit, E>> declared;
  std::string message;
};

// The message of a failure status: the buffer as a top-level string, or
// "(Error lifting message: {}" when it is not one.
std::string failure_message(ArgBuf& error);

// "the error buffer could not be read: {}" with the conversion error.
std::string unreadable_error_text(std::string_view conversion_error);

// Reads a host call's outcome by its status code: 0 lifts the return value as T
// (nothing for Unit), 1 lifts the error as E (void: no declared error), anything
// else carries the host's message. Takes only the buffer the code makes
// meaningful; a buffer that breaks the buffer rules is never dereferenced or freed.
template <class T, class E>
Result<T, HostCallError<E>> read_host_outcome(HostCallOutcome o) {
  using Err = HostCallError<E>;
  ArgBuf buf(take_meaningful_buffer(o));
  ArgBuf& ret = buf;
  ArgBuf& error = buf;
  switch (o.status.code) {
    case 0:
      if constexpr (std::is_same_v<T, Unit>) {
        return Unit{};
      } else {
        try {
          return lift<T>(ret);
        } catch (const LiftError& e) {
          return zv::Err(Err{Err::Kind::BadReturn, std::nullopt, e.text});
        } catch (const std::exception& e) {
          return zv::Err(Err{Err::Kind::BadReturn, std::nullopt, e.what()});
        }
      }
    case 1:
      if constexpr (std::is_void_v<E>) {
        return zv::Err(Err{Err::Kind::Undeclared, std::nullopt, {}});
      } else {
        try {
          return zv::Err(Err{Err::Kind::Declared, lift<E>(error), {}});
        } catch (const LiftError& e) {
          return zv::Err(Err{Err::Kind::BadError, std::nullopt, unreadable_error_text(e.text)});
        } catch (const std::exception& e) {
          return zv::Err(Err{Err::Kind::BadError, std::nullopt, unreadable_error_text(e.what())});
        }
      }
    default:
      return zv::Err(Err{Err::Kind::Unexpected, std::nullopt, failure_message(error)});
  }
}

// Disposes of an outcome nobody will read by reading it as T and dropping the
// value, so that the host objects a result holds are released.
template <class T, class E>
void dispose_outcome(HostCallOutcome& o) {
  try {
    (void)read_host_outcome<T, E>(std::move(o));
  } catch (...) {
  }
}

}  // namespace zv::ffi
