// The host side of the local data-track exports: a LocalDataTrackManagerDelegate
// and an EncryptionProvider behind the library's callback tables, the SFU's
// responses the host relays, and helpers that call the exports with the value
// encoding of the host harness.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/future_driver.h"
#include "host/future_outcome.h"
#include "host/harness.h"
#include "protocol/messages.h"
#include "testing/host_faults.h"

namespace zv::test {

using host::ByteList;
using host::Dec;
using host::Enc;

// Host objects by their odd handles.
template <class T>
class Registry {
 public:
  std::shared_ptr<T> add() {
    auto obj = std::make_shared<T>();
    std::lock_guard lock(mu_);
    const uint64_t handle = next_++ * 2 + 1;
    obj->handle_ = handle;
    objects_[handle] = obj;
    return obj;
  }
  std::shared_ptr<T> find(uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<T>> objects_;
  uint64_t next_ = 0;
};

// What one host delegate object has been called with.
class Delegate {
 public:
  // Registers the tables (once) and makes a new host object.
  static std::shared_ptr<Delegate> make();
  uint64_t handle() const { return handle_; }

  // The n-th signal request (from 1), waiting for it.
  zv::proto::SignalRequest wait_request(size_t n);
  std::vector<zv::proto::SignalRequest> requests();
  // The n-th packet batch (from 1), waiting for it.
  std::vector<ByteList> wait_batch(size_t n);
  size_t batch_count();
  int frees();
  // Waits until the host object has been freed.
  void wait_freed();
  // The next `n` on_signal_request calls fail with status 2.
  void fail_signal_requests(int n);
  // Every later on_packets_available holds its caller for `d` before it records
  // the batch and returns.
  void hold_packets(std::chrono::milliseconds d) { hold_ms_ = d.count(); }
  // Failures the methods answer next (after recording what they were given).
  HostFaults faults;
  // (Re)registers the table of this interface.
  static void register_table();

 private:
  static void free_entry(uint64_t handle);
  static uint64_t clone_entry(uint64_t handle);
  static void on_signal_request(uint64_t handle, ValueBuffer request, void*, CallStatus* status);
  static void on_packets_available(uint64_t handle, ValueBuffer packets, void*, CallStatus* status);
  static std::shared_ptr<Delegate> find(uint64_t handle);
  template <class T>
  friend class Registry;

  uint64_t handle_ = 0;
  std::atomic<int64_t> hold_ms_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<zv::proto::SignalRequest> requests_;
  std::vector<std::vector<ByteList>> batches_;
  int frees_ = 0;
  int failing_ = 0;
};

// A host EncryptionProvider: XORs with the key index and answers with IV bytes
// counting up; queued outcomes (a declared error, status 2, a 16-byte IV) come first.
class Encryption {
 public:
  enum class Outcome { Ok, Declared, Unexpected, LongIv };
  static std::shared_ptr<Encryption> make();
  uint64_t handle() const { return handle_; }
  void queue(Outcome o);
  int calls();
  int frees();

  uint8_t key_index = 7;

 private:
  static void free_entry(uint64_t handle);
  static uint64_t clone_entry(uint64_t handle);
  static void encrypt(uint64_t handle, ValueBuffer payload, ValueBuffer* out, CallStatus* status);
  static std::shared_ptr<Encryption> find(uint64_t handle);
  template <class T>
  friend class Registry;

  uint64_t handle_ = 0;
  std::mutex mu_;
  std::deque<Outcome> queued_;
  uint8_t next_iv_ = 0x40;
  int calls_ = 0;
  int frees_ = 0;
};

// ---- values ---------------------------------------------------------------------

struct Schema {
  std::string name;
  int32_t encoding;  // case index from 1; 9 is Custom
  std::string custom{};
};

struct Options {
  std::string name;
  std::optional<Schema> schema{};
  std::optional<int32_t> frame_encoding{};  // case index from 1; 9 is Custom
  std::string custom_encoding{};
};

struct Info {
  std::string sid;
  std::string name;
  bool uses_e2ee;
  std::optional<Schema> schema;
  std::optional<int32_t> frame_encoding;
  std::string custom_encoding;
};

// A flat error, or any error whose buffer is an index and a text.
struct FlatError {
  int32_t index;
  std::string text;
};

// ---- calls ----------------------------------------------------------------------

uint64_t clone_manager(uint64_t h);
uint64_t clone_track(uint64_t h);
void free_manager(uint64_t h);
void free_track(uint64_t h);

uint64_t new_manager(const Delegate& d, const Encryption* e = nullptr);

using host::drive_buffer;
using host::drive_u64;
using host::drive_void;
using host::Outcome;

// A synchronous method with one buffer argument on `self`; the outcome's buffer
// holds the error.
Outcome sync_call(void (*fn)(uint64_t, ValueBuffer, CallStatus*), uint64_t self, const ByteList& arg);

// publish_track on a clone of the manager's handle; the future runs on its own
// thread.
std::future<Outcome> start_publish(uint64_t manager, const Options& o);
FlatError flat_error(ByteList b);

// Relayed SFU messages.
zv::proto::DataTrackInfo proto_info(uint32_t handle, std::string sid, std::string name, bool e2ee = false);
ByteList publish_response(const zv::proto::DataTrackInfo& info);
ByteList request_response(uint32_t pub_handle, zv::proto::RequestResponse_Reason reason, std::string message = {});
ByteList encode_response(zv::proto::SignalResponse r);

// handle_sfu_publish_response / handle_sfu_request_response; the outcome's
// buffer holds the error.
Outcome handle_publish_response(uint64_t manager, const ByteList& res);
Outcome handle_request_response(uint64_t manager, const ByteList& res);

// Publishes and confirms with `sid`: waits for the n-th request of `d` (which must
// be this publication's), answers it, and returns the track handle.
uint64_t publish_confirmed(uint64_t manager, Delegate& d, size_t request_n, const Options& o, const std::string& sid,
                           bool e2ee = false);

Info track_info(uint64_t track);
bool is_published(uint64_t track);
// try_push: code 0, or code 1 with the error buffer.
Outcome try_push(uint64_t track, const ByteList& payload, std::optional<uint64_t> user_timestamp = std::nullopt);
void unpublish(uint64_t track);
std::future<Outcome> wait_for_unpublish(uint64_t track);
std::vector<ByteList> sync_state(uint64_t manager);
void republish(uint64_t manager);

// Log records forwarded to the host: starts forwarding at Debug on first use.
struct LogRecord {
  int32_t level;  // 1 Error .. 5 Trace
  std::string target;
  std::string message;
};
// Waits (at most `limit`) for a record that `match` accepts; every record read on
// the way is kept and returned by `logs()`.
bool wait_log(const std::function<bool(const LogRecord&)>& match,
              std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
std::vector<LogRecord> logs();
void start_logs();
// Forgets every record read or queued so far.
void reset_logs();

}  // namespace zv::test
