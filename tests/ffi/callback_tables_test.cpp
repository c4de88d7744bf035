// The registration exports of the provider and delegate interfaces, and their
// exported methods called on host objects (odd handles) through the tables.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/harness.h"
#include "zorvane_ffi.h"

namespace {

using host::ByteList;
using host::Enc;
using host::Status;

// Plays the host side of callback interfaces: plain functions are put in vtables, registered with
// the library, and then reached by calling the exported methods with odd handles. An exported call
// lifts its arguments, enters the registered table, and carries the host's result or status back
// to the caller. The host functions own the buffers they receive and must take them. What they saw
// is kept in globals guarded by this mutex, and a table must be registered before the first call
// that needs it.
std::mutex g_mu;
// Counts add up over the whole process, so the tests use different handles (1, 3, 5 and 7 for
// decryption, 11 and 13 for the delegates) to keep their expected numbers apart.
std::map<uint64_t, int> g_frees;  // free entry calls per handle
std::string g_last_identity;

// The free entry of every table here; it runs when the library drops its proxy for a host handle.
void count_free(uint64_t h) {
  std::lock_guard lock(g_mu);
  ++g_frees[h];
}
// Looking up a handle that was never freed inserts it with count 0, so this needs the lock as much
// as the writer does.
int frees_of(uint64_t h) {
  std::lock_guard lock(g_mu);
  return g_frees[h];
}
// Returns the same handle and counts nothing, so a clone that the library later released would
// show up as an extra free.
uint64_t no_clone(uint64_t h) { return h; }

// Host decryption: handle 1 reverses the payload; 3 reports a DecryptionError;
// 5 fails with a message.
void host_decrypt(uint64_t handle, ValueBuffer payload, ValueBuffer sender, ValueBuffer* out, CallStatus* st) {
  // Both buffers are taken before the handle is looked at, so the failing handles consume them
  // too. The fields must be read in the order encrypted() writes them.
  host::Dec d(host::take(payload));
  ByteList data = d.bytes();
  d.bytes();  // iv
  d.u8();     // key index
  {
    std::lock_guard lock(g_mu);
    g_last_identity = host::take_string(sender);
  }
  if (handle == 3) {
    st->code = 1;
    // Code 1 carries a declared error in encoded form: the case index as an i32, then that case's
    // string.
    st->error = host::to_buffer(Enc().i32(1).str("wrong key"));
    return;
  }
  if (handle == 5) {
    st->code = 2;
    // Code 2 carries bare message text, with no index and no length prefix.
    st->error = host::to_buffer(std::string_view("host exploded"));
    return;
  }
  ByteList rev(data.rbegin(), data.rend());
  *out = host::to_buffer(Enc().bytes(rev));
}

const DecryptionProviderVtable kDecrypt{count_free, no_clone, host_decrypt};

// Builds a payload record: the data, an initialization vector of iv_len bytes and a key index of
// 2. The vector's length is a parameter so that a test can get it wrong.
ValueBuffer encrypted(std::string_view payload, size_t iv_len) {
  return host::to_buffer(Enc().bytes(host::bytes_of(payload)).bytes(ByteList(iv_len, 7)).u8(2));
}

TEST(CallbackTables, DecryptThroughTheHostTable) {
  zorvane_datatrack_fn_init_callback_vtable_decryptionprovider(&kDecrypt);
  {
    Status st;
    ValueBuffer r = zorvane_datatrack_fn_method_decryptionprovider_decrypt(
        1, encrypted("abc", 12), host::to_buffer(std::string_view("alice")), &st);
    EXPECT_TRUE(st.untouched());
    // The result is a byte string with its length in front, so the comparison is with an encoded
    // "cba" and not with three bare bytes.
    EXPECT_EQ(host::take(r), Enc().bytes(host::bytes_of("cba")).take());
    EXPECT_EQ(g_last_identity, "alice");
    EXPECT_EQ(frees_of(1), 1);  // the proxy for the odd handle was dropped once
  }
  {
    Status st;
    zorvane_datatrack_fn_method_decryptionprovider_decrypt(3, encrypted("x", 12),
                                                            host::to_buffer(std::string_view("bob")), &st);
    EXPECT_EQ(st.code(), 1);
    EXPECT_EQ(st.error_bytes(), Enc().i32(1).str("wrong key").take());
  }
  {
    // An unexpected host failure becomes the declared error's Failed case.
    Status st;
    zorvane_datatrack_fn_method_decryptionprovider_decrypt(5, encrypted("x", 12),
                                                            host::to_buffer(std::string_view("bob")), &st);
    EXPECT_EQ(st.code(), 1);
    host::Dec d(st.error_bytes());
    EXPECT_EQ(d.i32(), 1);
    // Looks for the host's text inside the message, which leaves the library free to add words
    // around it.
    EXPECT_NE(d.str().find("host exploded"), std::string::npos);
  }
  // A failing host call must release its handle just as a successful one does.
  EXPECT_EQ(frees_of(3), 1);
  EXPECT_EQ(frees_of(5), 1);
}

TEST(CallbackTables, ShortInitializationVectorNamesThePayload) {
  zorvane_datatrack_fn_init_callback_vtable_decryptionprovider(&kDecrypt);
  Status st;
  // One byte short of the 12 required. The payload fails while it is being lifted, which gives
  // code 2 with the argument's name and not a declared error.
  zorvane_datatrack_fn_method_decryptionprovider_decrypt(7, encrypted("abc", 11),
                                                          host::to_buffer(std::string_view("alice")), &st);
  EXPECT_EQ(st.code(), 2);
  EXPECT_EQ(st.message(), "Failed to convert arg 'payload':\nIV must be exactly 12 bytes");
  EXPECT_EQ(frees_of(7), 1);  // the handle is consumed on every path
}

// For "known" the answer is a count of 2 followed by the entries 2 and 3; for another identity it
// is a count of 0, an empty list.
void registry_capabilities(uint64_t, ValueBuffer identity, ValueBuffer* out, CallStatus*) {
  std::string who = host::take_string(identity);
  *out = host::to_buffer(who == "known" ? Enc().i32(2).i32(2).i32(3) : Enc().i32(0));
}
void registry_protocol(uint64_t, ValueBuffer identity, int32_t* out, CallStatus*) {
  // The answer doesn't depend on the identity, but the buffer belongs to this function and would
  // leak if it weren't taken.
  host::take(identity);
  *out = 16;
}
void registry_identities(uint64_t, ValueBuffer* out, CallStatus*) { *out = host::to_buffer(Enc().i32(1).str("known")); }
void other_identities(uint64_t, ValueBuffer* out, CallStatus*) { *out = host::to_buffer(Enc().i32(0)); }

TEST(CallbackTables, RegistryDelegateAndReRegistration) {
  // Static, so that the address given to the library stays valid after the test body returns.
  static const RemoteParticipantRegistryDelegateVtable first{count_free, no_clone, registry_protocol,
                                                             registry_capabilities, registry_identities};
  // Differs from the first table in its last entry alone, so a changed identities answer must come
  // from this one.
  static const RemoteParticipantRegistryDelegateVtable second{count_free, no_clone, registry_protocol,
                                                              registry_capabilities, other_identities};
  zorvane_ffi_fn_init_callback_vtable_remoteparticipantregistrydelegate(&first);
  Status st;
  EXPECT_EQ(host::take(zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_capabilities(
                11, host::to_buffer(std::string_view("known")), &st)),
            Enc().i32(2).i32(2).i32(3).take());
  EXPECT_EQ(zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_client_protocol(
                11, host::to_buffer(std::string_view("known")), &st),
            16);
  EXPECT_EQ(host::take(zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_identities(11, &st)),
            Enc().i32(1).str("known").take());
  // Calls after a second registration use the second table.
  zorvane_ffi_fn_init_callback_vtable_remoteparticipantregistrydelegate(&second);
  EXPECT_EQ(host::take(zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_identities(11, &st)),
            Enc().i32(0).take());
  EXPECT_TRUE(st.untouched());
  // Four method calls were made on handle 11, two of them for identities, and each call releases
  // the handle once.
  EXPECT_EQ(frees_of(11), 4);
}

TEST(CallbackTables, DataTrackSidArgumentIsChecked) {
  // The entries without a result leave their void* out parameter alone. The last one records the
  // SID it was given so that the test can see what reached the host.
  static const RemoteDataTrackManagerDelegateVtable table{
      count_free, no_clone, [](uint64_t, ValueBuffer r, void*, CallStatus*) { host::take(r); },
      [](uint64_t, uint64_t, void*, CallStatus*) {},
      [](uint64_t, ValueBuffer sid, void*, CallStatus*) {
        std::lock_guard lock(g_mu);
        g_last_identity = host::take_string(sid);
      }};
  zorvane_ffi_fn_init_callback_vtable_remotedatatrackmanagerdelegate(&table);
  Status ok;
  zorvane_ffi_fn_method_remotedatatrackmanagerdelegate_on_track_unpublished(
      13, host::to_buffer(std::string_view("DTR_abc")), &ok);
  EXPECT_TRUE(ok.untouched());
  EXPECT_EQ(g_last_identity, "DTR_abc");  // a top-level SID is its bare text
  Status bad;
  zorvane_ffi_fn_method_remotedatatrackmanagerdelegate_on_track_unpublished(
      13, host::to_buffer(std::string_view("TR_abc")), &bad);
  EXPECT_EQ(bad.code(), 2);
  // The pattern ends in a file and line whose values are left open, so moving the library's code
  // doesn't break the test.
  EXPECT_THAT(bad.message(), ::testing::MatchesRegex("Failed to convert arg 'sid':\n"
                                                     "Lifting custom type `DataTrackSid` from FFI type `String` "
                                                     "failed at [^:]+:[0-9]+"));
  // One accepted call and one refused call, and both consumed the handle.
  EXPECT_EQ(frees_of(13), 2);
}

}  // namespace
