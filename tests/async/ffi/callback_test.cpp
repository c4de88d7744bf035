// Callback interfaces through the C interface: a host table for the fixture's
// Probe interface, its registration, the status outcomes of synchronous and
// asynchronous methods, and the single free of every host object.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/future_driver.h"
#include "host/harness.h"
#include "zvasync.h"

namespace {

using host::Enc;
using host::Status;

// What the host's methods do on the next call.
struct Script {
  int8_t code = 0;
  std::string text;      // the return value, or the failure message
  bool raw_error = false;  // code 1: `text` is written as a lowered GateError
  bool bad_utf8 = false;
  bool late = false;     // async: complete from another thread after the entry returned
};

std::mutex g_mu;
Script g_next;
std::map<uint64_t, int> g_frees;  // handle -> free calls
int g_table = 0;                 // which table answered the last call

void set_next(Script s) {
  std::lock_guard lock(g_mu);
  g_next = std::move(s);
}
Script next() {
  std::lock_guard lock(g_mu);
  return g_next;
}
int frees(uint64_t h) {
  std::lock_guard lock(g_mu);
  return g_frees[h];
}

ValueBuffer gate_error(const std::string& reason) { return host::to_buffer(Enc().i32(1).str(reason)); }

ValueBuffer failure_buffer(const Script& s) {
  if (s.bad_utf8) return host::to_buffer(std::string_view("\xc3"));
  if (s.code == 1 && s.raw_error) return gate_error(s.text);
  return host::to_buffer(s.text);
}

void host_free(uint64_t h) {
  std::lock_guard lock(g_mu);
  g_frees[h]++;
}
uint64_t host_clone(uint64_t h) { return h; }

template <int Table>
void describe(uint64_t h, uint32_t n, ValueBuffer* ret, CallStatus* st) {
  g_table = Table;
  Script s = next();
  if (s.code == 0) {
    *ret = host::to_buffer(s.text + " " + std::to_string(n));
  } else {
    st->code = s.code;
    st->error = failure_buffer(s);
  }
}

void check(uint64_t h, int8_t flag, uint16_t* ret, CallStatus* st) {
  Script s = next();
  if (s.code == 0) {
    *ret = flag ? 7 : 8;
  } else {
    st->code = s.code;
    st->error = failure_buffer(s);
  }
}

void fetch(uint64_t h, ValueBuffer key, void (*complete)(uint64_t, HostCallResult), uint64_t data, HostFuture* f) {
  std::string k = host::take_string(key);
  Script s = next();
  *f = HostFuture{h + 1000, &host_free};
  HostCallResult r{{0, 0, nullptr}, {0, {0, 0, nullptr}}};
  if (s.code == 0) {
    r.return_value = host::to_buffer(k + "=" + s.text);
  } else {
    r.status.code = s.code;
    r.status.error = failure_buffer(s);
  }
  if (s.late) {
    std::thread([complete, data, r] { complete(data, r); }).detach();
  } else {
    complete(data, r);
  }
}

void finish(uint64_t h, void (*complete)(uint64_t, HostCallResultVoid), uint64_t data, HostFuture*) {
  Script s = next();
  complete(data, HostCallResultVoid{{s.code, s.code ? host::to_buffer(s.text) : ValueBuffer{0, 0, nullptr}}});
}

const ProbeVtable kTable1{&host_free, &host_clone, &describe<1>, &check, &fetch, &finish};
const ProbeVtable kTable2{&host_free, &host_clone, &describe<2>, &check, &fetch, &finish};

using host::FutureDriver;

// Drives a buffer future to its end.
ValueBuffer drive_buffer(uint64_t h, Status& st) {
  FutureDriver().drive(h, ffi_zvasync_future_poll_buffer);
  ValueBuffer out = ffi_zvasync_future_complete_buffer(h, &st);
  ffi_zvasync_future_free_buffer(h);
  return out;
}

constexpr uint64_t kProbe = 41;  // odd: a host object

TEST(CallbackInterface, CallBeforeRegistrationFailsWithoutCallingTheHost) {
  Status st;
  ValueBuffer out = zvasync_fn_func_probe_describe(kProbe, 1, &st);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Callback interface called before its table was registered");
}

TEST(CallbackInterface, SynchronousMethodWithoutDeclaredErrorAndItsHostFaults) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  set_next({0, "probe"});
  Status st;
  EXPECT_EQ(host::take_string(zvasync_fn_func_probe_describe(kProbe, 5, &st)), "probe 5");
  EXPECT_TRUE(st.untouched());
  EXPECT_EQ(frees(kProbe), 1);  // the proxy was dropped after the call: one free

  struct Case {
    Script script;
    const char* text;
  };
  const Case cases[] = {
      {{1, "ignored"}, "Callback interface method returned unexpected error"},
      {{2, "host broke"}, "Callback interface failure: host broke"},
      {{5, "odd code"}, "Callback interface failure: odd code"},
      {{2, "", false, true}, "Callback interface failure: (Error lifting message: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_next(c.script);
    Status fault;
    zvasync_fn_func_probe_describe(kProbe + 2, 1, &fault);
    EXPECT_EQ(fault.code(), 2);
    EXPECT_EQ(fault.message(), c.text);
  }
}

TEST(CallbackInterface, SynchronousMethodWithDeclaredError) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  set_next(Script{});
  Status st;
  EXPECT_EQ(zvasync_fn_func_probe_check(kProbe, 1, &st), 7);
  EXPECT_TRUE(st.untouched());

  set_next({1, "declined", true});
  Status declared;
  EXPECT_EQ(zvasync_fn_func_probe_check(kProbe, 1, &declared), 0);
  EXPECT_EQ(declared.code(), 1);
  host::Dec d(declared.error_bytes());
  EXPECT_EQ(d.i32(), 1);
  EXPECT_EQ(d.str(), "declined");

  // An unexpected failure becomes the declared error through the module's conversion.
  set_next({2, "crashed"});
  Status unexpected;
  zvasync_fn_func_probe_check(kProbe, 1, &unexpected);
  EXPECT_EQ(unexpected.code(), 1);
  host::Dec u(unexpected.error_bytes());
  EXPECT_EQ(u.i32(), 1);
  EXPECT_EQ(u.str(), "host: crashed");
}

TEST(CallbackInterface, AsynchronousMethodCompletedInlineLateAndWithAnError) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  for (bool late : {false, true}) {
    SCOPED_TRACE(late);
    set_next({0, "v", false, false, late});
    Status st;
    EXPECT_EQ(host::take_string(drive_buffer(zvasync_fn_func_probe_fetch(kProbe, host::to_buffer("k")), st)), "k=v");
    EXPECT_TRUE(st.untouched());
  }
  EXPECT_EQ(frees(kProbe + 1000), 2);  // the HostFuture of each call, once

  set_next({1, "no such key", true});
  Status st;
  drive_buffer(zvasync_fn_func_probe_fetch(kProbe, host::to_buffer("k")), st);
  EXPECT_EQ(st.code(), 1);
  host::Dec d(st.error_bytes());
  EXPECT_EQ(d.i32(), 1);
  EXPECT_EQ(d.str(), "no such key");

  // A method without result or error ignores a failure status.
  set_next({2, "close failed"});
  uint64_t h = zvasync_fn_func_probe_finish(kProbe);
  FutureDriver w;
  ffi_zvasync_future_poll_void(h, &FutureDriver::cont, w.data());
  w.wait_call(1);
  Status done;
  ffi_zvasync_future_complete_void(h, &done);
  EXPECT_TRUE(done.untouched());
  ffi_zvasync_future_free_void(h);
}

TEST(CallbackInterface, ASecondRegistrationReplacesTheTable) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  set_next({0, "x"});
  Status st;
  host::take_string(zvasync_fn_func_probe_describe(kProbe, 1, &st));
  EXPECT_EQ(g_table, 1);
  zvasync_fn_init_callback_vtable_probe(&kTable2);
  host::take_string(zvasync_fn_func_probe_describe(kProbe, 1, &st));
  EXPECT_EQ(g_table, 2);
}

TEST(CallbackInterface, TheLastLibraryReferenceFreesTheHostObjectOnce) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  constexpr uint64_t kHeld = 901;
  Status st;
  zvasync_fn_func_probe_hold(kHeld, &st);
  EXPECT_EQ(frees(kHeld), 0);  // held twice inside the library
  zvasync_fn_func_probe_release(&st);
  EXPECT_EQ(frees(kHeld), 1);
}

// A callback argument whose call fails on an earlier argument is still freed, once.
TEST(CallbackInterface, ACallbackAfterAnArgumentThatFailsToLiftIsFreed) {
  zvasync_fn_init_callback_vtable_probe(&kTable1);
  const ValueBuffer bad_label{0, 3, nullptr};  // broken: refused, never dereferenced
  const uint64_t sync_probe = 61, async_probe = 63;
  Status st;
  host::take_string(zvasync_fn_func_probe_labelled(bad_label, sync_probe, &st));
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(frees(sync_probe), 1);

  Status ast;
  ValueBuffer out = drive_buffer(zvasync_fn_func_probe_labelled_fetch(bad_label, async_probe), ast);
  host::take_string(out);
  EXPECT_EQ(ast.code(), 2);
  EXPECT_EQ(frees(async_probe), 1);
}

// clone and free of a callback interface serve even handles only: an odd one is
// refused with code 2, never dereferenced, and the host object is left alone.
TEST(CallbackInterface, CloneAndFreeRefuseOddHandles) {
  const uint64_t odd = 3;
  Status clone_st;
  EXPECT_EQ(zvasync_fn_clone_probe(odd, &clone_st), 0u);
  EXPECT_EQ(clone_st.code(), 2);
  EXPECT_NE(clone_st.message().find("odd handle"), std::string::npos);
  Status free_st;
  zvasync_fn_free_probe(odd, &free_st);
  EXPECT_EQ(free_st.code(), 2);
  EXPECT_EQ(frees(odd), 0);
}

}  // namespace
