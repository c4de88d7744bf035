// Callback interfaces: host objects behind odd handles, called through the
// table the host registered for their interface.
//
// The generator emits, per interface, the abstract class, its table layout and
// registry slot, and Host<Interface>: the proxy that implements the class by
// calling the table with the object's handle (synchronous methods through
// call_host_sync, asynchronous ones through await_host_call). The helpers here are
// what those proxies are made of.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "async/wait.h"
#include "base/result.h"
#include "ffi/buffer.h"
#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/host_call.h"
#include "ffi/value.h"

namespace zv::ffi {

// A failure of the host that ends the library operation that made the call. It
// travels as an exception up to the operation's frame (code 2 for a call, the end
// of a task), never further.
struct HostFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUnregisteredCallText = "Callback interface called before its table was registered";

// Implemented by every proxy of a host object.
class HostObject {
 public:
  virtual ~HostObject() = default;
  // A new handle for the same host object (the table's clone entry).
  virtual uint64_t clone_host_handle() const = 0;
};

// The library's representative of one host object: its odd handle and the
// registry slot of its interface. The table's free entry runs exactly once, when
// the proxy is destroyed; with no table registered nothing is called.
template <class Vtable>
class HostDelegateProxy {
 public:
  HostDelegateProxy(uint64_t handle, const std::atomic<const Vtable*>& slot) : handle_(handle), slot_(&slot) {}
  HostDelegateProxy(const HostDelegateProxy&) = delete;
  HostDelegateProxy& operator=(const HostDelegateProxy&) = delete;
  ~HostDelegateProxy() {
    if (const Vtable* vt = slot_->load(std::memory_order_acquire)) vt->free(handle_);
  }

  uint64_t handle() const { return handle_; }
  // The table registered now, or null.
  const Vtable* table() const { return slot_->load(std::memory_order_acquire); }
  // The table registered now (a later registration replaces it). A call into an
  // interface without one is a host contract violation: HostFault, no call.
  const Vtable& vtable() const {
    const Vtable* vt = slot_->load(std::memory_order_acquire);
    if (!vt) throw HostFault(kUnregisteredCallText);
    return *vt;
  }
  uint64_t clone() const { return vtable().clone(handle_); }

 private:
  uint64_t handle_;
  const std::atomic<const Vtable*>* slot_;
};

// The fault texts of a method without a declared error.
template <class E>
std::string host_fault_text(const HostCallError<E>& e) {
  using Kind = typename HostCallError<E>::Kind;
  if (e.kind == Kind::Undeclared || e.kind == Kind::Declared)
    return "Callback interface method returned unexpected error";
  return fmt::format("Callback interface failure: {}", e.message);
}

// A host failure that is not a readable E (an unexpected status, an unreadable
// return value or error buffer) becomes the declared error through
// `E callback_error(const HostCallError<E>&)`: the generator declares one overload
// per error type of a callback method, and the export module of that interface
// defines it (for TransportError: Other carrying the text).

// The outcome of a host method, as the proxy returns it: a method with a
// declared error yields Result<T, E>; one without yields T and turns a failure
// into a HostFault.
template <class T, class E>
auto finish_host_call(Result<T, HostCallError<E>> r) {
  if constexpr (std::is_void_v<E>) {
    if (!r.ok()) throw HostFault(host_fault_text(r.error()));
    return std::move(*r);
  } else {
    using Out = Result<T, E>;
    if (r.ok()) return Out(std::move(*r));
    if (r.error().kind == HostCallError<E>::Kind::Declared) return Out(Err(std::move(*r.error().declared)));
    return Out(Err(callback_error(r.error())));
  }
}

// A host fault met by a method with a declared error E (no table registered, or a
// fault raised while calling): E's case for host failures, with the fault's text.
template <class T, class E>
Result<T, E> fault_as_error(const HostFault& f) {
  return Err(callback_error(HostCallError<E>{HostCallError<E>::Kind::Unexpected, std::nullopt, f.what()}));
}

// The outcome of a method with a declared error called before its interface's
// table was registered: no call, and the fault becomes the declared error.
template <class T, class E>
Result<T, E> unregistered_call() {
  return Err(callback_error(
      HostCallError<E>{HostCallError<E>::Kind::Unexpected, std::nullopt, kUnregisteredCallText}));
}

// A library object's method that yields nothing, as an export's body.
inline boost::asio::awaitable<Unit> as_unit(boost::asio::awaitable<void> call) {
  co_await std::move(call);
  co_return Unit{};
}

// Calls a synchronous host method entry: (handle, C arguments..., return slot,
// status). CRet is the C form of the result (void for none). The outcome is read
// by the status code as for asynchronous calls.
template <class T, class E, class CRet, class Entry, class... CArgs>
Result<T, HostCallError<E>> call_host_sync(Entry entry, uint64_t handle, CArgs... args) {
  // The entry may hold this thread: wake-ups deferred here run elsewhere meanwhile.
  async::release_deferred_wakes();
  CallStatus status{0, kEmptyBuffer};
  HostCallOutcome o;
  if constexpr (std::is_void_v<CRet>) {
    uint64_t untouched = 0;  // the host must leave it alone
    entry(handle, args..., static_cast<void*>(&untouched), &status);
    o.status = status;
    return read_host_outcome<T, E>(o);
  } else if constexpr (std::is_same_v<CRet, ValueBuffer>) {
    ValueBuffer ret = kEmptyBuffer;
    entry(handle, args..., &ret, &status);
    o.status = status;
    o.return_value = ret;
    return read_host_outcome<T, E>(o);
  } else {
    CRet ret{};
    entry(handle, args..., &ret, &status);
    o.status = status;
    auto r = read_host_outcome<Unit, E>(o);
    if (!r.ok()) return Err(std::move(r.error()));
    try {
      return from_c<T>(ret);
    } catch (const std::exception& e) {
      using Err = HostCallError<E>;
      return zv::Err(Err{Err::Kind::BadReturn, std::nullopt, e.what()});
    }
  }
}

// A callback object from the host: a proxy for an odd handle, the library's own
// object for an even one (taking over the reference the handle stands for).
template <class I>
std::shared_ptr<I> make_host_proxy(uint64_t handle);  // generated per interface

template <class I>
std::shared_ptr<I> lift_callback(uint64_t handle) {
  if (handle == 0) throw Panic("null callback handle");
  if (handle & 1) return make_host_proxy<I>(handle);
  auto own = Arc<std::shared_ptr<I>>::from_handle(handle);
  return *own;
}

// A callback handle taken over at the start of an export, before any argument is
// lifted: if it is never lifted (an earlier argument failed), the reference it
// stands for is released all the same (the host's free entry for an odd handle).
template <class I>
class TakenCallback {
 public:
  explicit TakenCallback(uint64_t handle) : handle_(handle) {}
  TakenCallback(const TakenCallback&) = delete;
  TakenCallback& operator=(const TakenCallback&) = delete;
  ~TakenCallback() {
    if (handle_ == 0) return;
    try {
      (void)lift_callback<I>(handle_);  // lifted and dropped at once
    } catch (...) {
    }
  }
  std::shared_ptr<I> lift() { return lift_callback<I>(std::exchange(handle_, 0)); }

 private:
  uint64_t handle_;
};

// The text of a clone or free export given a host-side (odd) handle.
inline std::string odd_callback_handle_text(std::string_view op, uint64_t handle) {
  return fmt::format("cannot {} callback handle {}: an odd handle is the host's own object", op, handle);
}

// clone and free exports of a callback interface: they serve the library's even
// handles; an odd handle is the host's own and is refused with code 2.
template <class I>
uint64_t clone_callback_handle(uint64_t handle, CallStatus* status) {
  if (handle & 1) {
    set_panic(status, odd_callback_handle_text("clone", handle));
    return 0;
  }
  return Arc<std::shared_ptr<I>>::clone_handle(handle);
}
template <class I>
void free_callback_handle(uint64_t handle, CallStatus* status) {
  if (handle & 1) {
    set_panic(status, odd_callback_handle_text("free", handle));
    return;
  }
  Arc<std::shared_ptr<I>>::free_handle(handle);
}

// A callback object for the host: a new handle of the same host object for a
// proxy, else an even handle that holds a reference to the library's object.
template <class I>
uint64_t lower_callback(const std::shared_ptr<I>& obj) {
  if (auto* host = dynamic_cast<const HostObject*>(obj.get())) return host->clone_host_handle();
  return Arc<std::shared_ptr<I>>::make(obj).into_handle();
}

template <class I>
struct Conv<std::shared_ptr<I>, std::enable_if_t<std::is_polymorphic_v<I>>> {
  static void write(const std::shared_ptr<I>& v, ByteVec& out) { out.put_be<uint64_t>(lower_callback(v)); }
  static std::shared_ptr<I> read(Reader& r) { return lift_callback<I>(r.get_be<uint64_t>()); }
};

template <class T>
struct IsCallbackPtr : std::false_type {};
template <class I>
struct IsCallbackPtr<std::shared_ptr<I>> : std::bool_constant<std::is_polymorphic_v<I>> {};

// The C form of an argument passed to a host method.
template <class T>
auto host_arg(T&& v) {
  if constexpr (IsCallbackPtr<std::remove_cvref_t<T>>::value) {
    return lower_callback(v);
  } else {
    return to_c(std::forward<T>(v));
  }
}

}  // namespace zv::ffi
