// The process-wide transport registry: one set-once cell for the host's HTTP
// client and one for its WebSocket client. The first registration wins; a later
// one is dropped (for a host object that releases it through its free entry).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "net/transport.h"

namespace zv::net {

// A cell filled at most once. Concurrent sets are serialised so exactly one wins;
// readers see empty or the fully stored value and take no lock.
template <class T>
class SetOnceCell {
 public:
  // True when `value` was stored. A losing value is released after the cell's
  // lock is let go, so its destructor may call back into the registry.
  bool set(std::shared_ptr<T> value) {
    if (!value) return false;
    {
      std::lock_guard lock(mutex_);
      if (!filled_.load(std::memory_order_relaxed)) {
        value_ = std::move(value);
        filled_.store(true, std::memory_order_release);
        return true;
      }
    }
    value.reset();
    return false;
  }
  bool has() const { return filled_.load(std::memory_order_acquire); }
  // A new reference to the stored value, or null while empty.
  std::shared_ptr<T> get() const {
    if (!filled_.load(std::memory_order_acquire)) return nullptr;
    return value_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<T> value_;
};

struct TransportRegistry {
  SetOnceCell<HttpClient> http;
  SetOnceCell<WsClient> ws;
};

// The process's registry; created on first use and never destroyed, so the
// registered clients are never released.
TransportRegistry& registry();

inline bool set_http_client(std::shared_ptr<HttpClient> c) { return registry().http.set(std::move(c)); }
inline bool set_ws_client(std::shared_ptr<WsClient> c) { return registry().ws.set(std::move(c)); }
inline bool has_http_client() { return registry().http.has(); }
inline bool has_ws_client() { return registry().ws.has(); }
inline std::shared_ptr<HttpClient> http_client() { return registry().http.get(); }
inline std::shared_ptr<WsClient> ws_client() { return registry().ws.get(); }

}  // namespace zv::net
