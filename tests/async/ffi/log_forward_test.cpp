// Log forwarding through C shims: bootstrap, the level filter, and receive with
// one receiver at a time.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/future_driver.h"
#include "host/harness.h"
#include "zorvane_ffi.h"
#include "zvasync.h"

namespace {

using host::Enc;
using host::Status;

// Fields stand in the order complete_receive decodes them. The two optional ones are independent,
// since each has its own presence byte in the buffer.
struct Entry {
  int32_t level;
  std::string target;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::string message;
};

using host::FutureDriver;

// Completes a receive future that is ready and decodes its optional entry.
std::optional<Entry> complete_receive(uint64_t h) {
  // Takes over the handle: h is freed here before decoding starts, so callers must not touch it
  // afterwards.
  Status st;
  host::Dec d(host::take(ffi_zvasync_future_complete_buffer(h, &st)));
  ffi_zvasync_future_free_buffer(h);
  EXPECT_EQ(st.code(), 0);
  // The first byte tells whether an entry follows; 0 means the receive ended with nothing, and no
  // further bytes are read.
  if (d.u8() == 0) return std::nullopt;
  Entry e;
  e.level = d.i32();
  e.target = d.str();
  // Reads must keep this order. Skipping a presence byte would shift the fields after it.
  if (d.u8()) e.file = d.str();
  if (d.u8()) e.line = d.u32();
  e.message = d.str();
  // Bytes left over would mean the writer and this decoder disagree on the layout.
  EXPECT_EQ(d.remaining(), 0u);
  return e;
}

// Polls until ready.
std::optional<Entry> receive() {
  // With an empty queue and no other receiver this waits for the next entry, so the tests emit
  // first, unless they expect an immediate empty result.
  uint64_t h = zvasync_fn_func_log_forward_receive();
  FutureDriver().drive(h, ffi_zvasync_future_poll_buffer);
  return complete_receive(h);
}

// Filter numbers sit one above the entry levels they admit: filter 4 passes levels 1 to 3, filter
// 2 passes only level 1, and filter 1 passes nothing. The assertion leaves only this helper, so a
// failed bootstrap does not stop the calling test.
void bootstrap(int32_t filter) {
  Status st;
  zvasync_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(filter)), &st);
  ASSERT_EQ(st.code(), 0);
}

// With located false the record arrives with neither file nor line.
void emit(uint8_t level, const std::string& message, bool located = true) {
  Status st;
  zvasync_fn_func_emit_log(level, host::to_buffer(message), located ? 1 : 0, &st);
}

// Bootstrap state outlives a single test, so this one has to run before any other test that
// bootstraps in the same process.
TEST(LogForward, ReceiveBeforeAnyBootstrapCompletesAtOnceWithNothing) {
  EXPECT_FALSE(receive().has_value());
  emit(1, "discarded before bootstrap");
  Status st;
  EXPECT_EQ(zvasync_fn_func_log_formats(&st), 0u);  // the level was checked first
}

TEST(LogForward, TheFilterDecidesWhatIsQueuedAndIsCheckedBeforeFormatting) {
  Status st;
  // Compared with its earlier value instead of false, because something else in the process may
  // already have built the runtime.
  bool runtime_before = zvasync_fn_func_runtime_built(&st);
  bootstrap(4);  // Info
  // The counter is cumulative, so the dropped record is checked against this baseline.
  uint32_t formats = zvasync_fn_func_log_formats(&st);
  emit(4, "debug: dropped");
  EXPECT_EQ(zvasync_fn_func_log_formats(&st), formats);
  emit(2, "warned");
  auto e = receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->level, 2);  // LogForwardLevel::Warn
  EXPECT_EQ(e->target, "zvasync::fixture");
  ASSERT_TRUE(e->file.has_value());
  EXPECT_NE(e->file->find("fixture_module.cpp"), std::string::npos);
  EXPECT_TRUE(e->line.has_value());
  EXPECT_EQ(e->message, "warned");

  bootstrap(6);  // Trace: a second bootstrap changes only the level
  emit(4, "debug now passes", false);
  e = receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->level, 4);
  EXPECT_FALSE(e->file.has_value());  // a record without location
  EXPECT_FALSE(e->line.has_value());
  EXPECT_EQ(e->message, "debug now passes");

  bootstrap(1);  // Off: nothing new is queued
  emit(1, "off");
  bootstrap(6);
  emit(1, "after");
  // Entries come out in order, so "off" would have arrived first had it been queued.
  EXPECT_EQ(receive()->message, "after");
  EXPECT_EQ(zvasync_fn_func_runtime_built(&st), runtime_before);  // forwarding never builds the runtime
}

TEST(LogForward, OneReceiverAtATimeAndACancelledReceiveReleasesTheLock) {
  bootstrap(6);
  FutureDriver first;
  uint64_t a = zvasync_fn_func_log_forward_receive();
  // Polled by hand because the future must stay pending, holding the receiver lock, while the
  // second receive runs.
  ffi_zvasync_future_poll_buffer(a, &FutureDriver::cont, first.data());
  EXPECT_EQ(first.calls(), 0u);  // waits for the next entry

  EXPECT_FALSE(receive().has_value());  // a second receive finds the lock taken

  ffi_zvasync_future_cancel_buffer(a);
  // Cancelling calls the waiting continuation with code 0, ready; completing then reports the
  // cancellation as status 3.
  EXPECT_EQ(first.wait_call(1), 0);
  Status st;
  ffi_zvasync_future_complete_buffer(a, &st);
  EXPECT_EQ(st.code(), 3);
  ffi_zvasync_future_free_buffer(a);

  emit(3, "for the next receive");
  auto e = receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "for the next receive");
}

TEST(LogForward, WokenReceiveThatIsFreedLeavesTheEntryQueued) {
  bootstrap(6);
  FutureDriver w;
  uint64_t a = zvasync_fn_func_log_forward_receive();
  ffi_zvasync_future_poll_buffer(a, &FutureDriver::cont, w.data());
  emit(3, "kept");
  // Code 1 only asks for another poll. The entry leaves the queue during a poll, not at the wake,
  // so freeing here loses nothing.
  EXPECT_EQ(w.wait_call(1), 1);  // woken, but the host frees it instead of polling
  ffi_zvasync_future_free_buffer(a);
  auto e = receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "kept");
}

TEST(LogForward, InvalidFilterFailsWithCode2AndChangesNothing) {
  bootstrap(2);  // Error
  Status st;
  zvasync_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(7)), &st);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'level':\nInvalid LogForwardFilter enum value: 7");
  emit(2, "warn still filtered");
  emit(1, "error passes");
  // The refused value 7 left filter 2 in place: level 2 was dropped and level 1 passed. A queued
  // warning would have come out first.
  EXPECT_EQ(receive()->message, "error passes");
}

TEST(LogForward, TheLibraryExportsCarryTheirChecksumsAndRefuseABadFilter) {
  EXPECT_EQ(zorvane_ffi_checksum_func_log_forward_bootstrap(), 57935);
  EXPECT_EQ(zorvane_ffi_checksum_func_log_forward_receive(), 7577);
  Status st;
  // Filters start at 1, Off, so 0 is refused and not read as "off".
  zorvane_ffi_fn_func_log_forward_bootstrap(host::to_buffer(Enc().i32(0)), &st);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'level':\nInvalid LogForwardFilter enum value: 0");
}

}  // namespace
