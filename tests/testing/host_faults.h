// Faults that a test host injects into its callback methods: the next calls of a
// named method answer a failure in place of their result.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/future_outcome.h"
#include "host/harness.h"

namespace zv::test {

enum class Fault : int8_t {
  None = 0,
  Declared = 1,    // status 1 with `Failed{reason}` (the one case of every declared host error)
  Unexpected = 2,  // status 2 with a message
  BadResult = 3,   // status 0 with a result that must not be read (each method says which)
};

inline const char* fault_name(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Declared: return "status1";
    case Fault::Unexpected: return "status2";
    case Fault::BadResult: return "bad_result";
  }
  return "?";
}

class HostFaults {
 public:
  void fail_next(std::string_view method, Fault f, int times = 1) {
    std::lock_guard lock(mu_);
    auto& q = queued_[std::string(method)];
    for (int i = 0; i < times; ++i) q.push_back(f);
  }
  // The fault for this call of `method` (None when nothing is queued).
  Fault take(std::string_view method) {
    std::lock_guard lock(mu_);
    auto it = queued_.find(method);
    if (it == queued_.end() || it->second.empty()) return Fault::None;
    Fault f = it->second.front();
    it->second.pop_front();
    ++answered_;
    return f;
  }
  // How many faults were answered so far.
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Fault>, std::less<>> queued_;
  int answered_ = 0;
};

// Writes a failure status (Declared or Unexpected) into `status`.
inline void write_fault(CallStatus* status, Fault f) {
  status->code = static_cast<int8_t>(f);
  status->error = host::to_buffer(f == Fault::Declared ? host::Enc().i32(1).str("injected").take()
                                                        : host::Enc().raw("injected failure").take());
}

// Answers the next queued failure status of `method`, if any: true when the call
// has been answered so. A BadResult is left to the method (returned in `bad`).
inline bool answer_fault(HostFaults& faults, std::string_view method, CallStatus* status, Fault* bad = nullptr) {
  Fault f = faults.take(method);
  if (f == Fault::None) return false;
  if (f == Fault::BadResult) {
    if (bad) *bad = f;
    return false;
  }
  write_fault(status, f);
  return true;
}

inline constexpr auto kWatchdog = std::chrono::seconds(30);

// The outcome of `f`. A wait that does not end within the watchdog fails the test
// and ends the process (the thread that waits could never be joined).
inline host::Outcome within(std::future<host::Outcome> f, const char* what) {
  if (f.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << what << " still pending after " << kWatchdog.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return f.get();
}

}  // namespace zv::test
