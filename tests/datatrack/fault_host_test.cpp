// A host that fails: every method of both data-track delegates and both providers
// answers status 1 or 2 or an unreadable result, and tables go missing. After each
// fault the managers still carry the next frame from the local track to the remote
// stream, byte for byte, and every wait ends within the watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datatrack/local_host.h"
#include "datatrack/remote_host.h"
#include "datatrack/track_loop.h"
#include "testing/host_faults.h"
#include "zorvane_ffi.h"

namespace zv::test {
namespace {

constexpr uint32_t kSubHandle = 9;

ByteList frame_of(const std::string& tag) {
  ByteList p(200, 0x5a);
  std::copy(tag.begin(), tag.end(), p.begin());
  return p;
}

// Subscribes and answers the subscribe update that comes for `sid` (updates that
// are not that one are passed over); returns the stream.
uint64_t subscribe_answered(Receiver& rx, uint64_t track, const std::string& sid = "DTR_chat") {
  size_t n = rx.delegate->updates().size();
  auto pending = subscribe(track);
  for (;;) {
    auto u = rx.delegate->wait_update(++n);
    if (!u) {
      ADD_FAILURE() << "no subscribe update for " << sid;
      break;
    }
    if (u->subscribe && u->track_sid == sid) break;
  }
  EXPECT_EQ(handle_subscriber_handles(rx.manager, subscriber_handles({{kSubHandle, sid}})).code, 0);
  Outcome o = within(std::move(pending), "subscribe");
  EXPECT_EQ(o.code, 0) << (o.code == 1 ? flat_error(o.buffer).text : "");
  return o.value;
}

// The next frame of `stream` is `tag`'s.
void expect_frame(uint64_t stream, const std::string& tag) {
  auto f = next_frame(stream);
  ASSERT_TRUE(f) << "no frame " << tag;
  EXPECT_EQ(f->payload, frame_of(tag)) << tag;
}

// Pushes `tag` through the sender and the SFU into the receiver and reads it.
void expect_served(Sender& tx, Receiver& rx, uint64_t stream, const std::string& tag) {
  rx.deliver(tx.push(frame_of(tag)), kSubHandle);
  expect_frame(stream, tag);
}

// A frame that the sender's host fails to take: pushed, its packets (if any) are
// not forwarded.
void push_lost(Sender& tx, const std::string& tag) {
  ASSERT_EQ(try_push(tx.track, frame_of(tag)).code, 0);
}

bool logged(const std::string& text) {
  return wait_log([&](const LogRecord& r) { return r.message.find(text) != std::string::npos; });
}

// ---- status 1, status 2 and unreadable results from every method -------------------

enum class Obj { LocalDelegate, RemoteDelegate, Aes };

struct MethodCase {
  Obj table;
  const char* method;
  Fault fault;
};

class MethodFault : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodFault, CostsAtMostOneFrameAndTheNextOneArrives) {
  const MethodCase& c = GetParam();
  const std::string m = c.method;
  auto aes = AesGcm::make();
  const bool e2ee = c.table == Obj::Aes;
  Sender tx(e2ee ? aes.get() : nullptr);
  Receiver rx(e2ee ? aes.get() : nullptr);
  HostFaults& faults = c.table == Obj::LocalDelegate    ? tx.delegate->faults
                       : c.table == Obj::RemoteDelegate ? rx.delegate->faults
                                                        : aes->faults;
  if (m == "on_track_published") faults.fail_next(m, c.fault);
  uint64_t track = rx.announce(tx.pub_handle, e2ee);
  if (m == "on_signal_request" && c.table == Obj::RemoteDelegate) faults.fail_next(m, c.fault);
  uint64_t stream = subscribe_answered(rx, track);
  expect_served(tx, rx, stream, "before");

  if (m == "on_signal_request" && c.table == Obj::LocalDelegate) {
    // The host saw the publish request although it failed the call; the SFU answers it.
    faults.fail_next(m, c.fault);
    uint64_t second = publish_confirmed(tx.manager, *tx.delegate, 2, {.name = "second"}, "DTR_second");
    EXPECT_TRUE(is_published(second));
    free_track(second);
  } else if (m == "on_packets_available") {
    faults.fail_next(m, c.fault);
    push_lost(tx, "lost");
    tx.delegate->wait_batch(++tx.batches);  // taken by the host, never forwarded
  } else if (m == "encrypt") {
    faults.fail_next(m, c.fault);
    push_lost(tx, "lost");
  } else if (m == "decrypt") {
    faults.fail_next(m, c.fault);
    rx.deliver(tx.push(frame_of("lost")), kSubHandle);
  } else if (m == "on_track_unpublished") {
    faults.fail_next(m, c.fault);
    EXPECT_EQ(handle_participant_update(rx.manager, participant_update({{"alice", {}}}), "me").code, 0);
    EXPECT_EQ(rx.delegate->wait_unpublished(1), std::vector<std::string>{"DTR_chat"});
    EXPECT_FALSE(next_frame(stream).has_value());
    free_stream(stream);
    // Announced again, it is a new track.
    track = rx.announce(tx.pub_handle, e2ee, 2);
    stream = subscribe_answered(rx, track);
  }
  expect_served(tx, rx, stream, "after");
  EXPECT_EQ(faults.answered(), 1) << "the faulted method was never called";
  free_stream(stream);
}

std::vector<MethodCase> method_cases() {
  std::vector<MethodCase> v;
  for (Fault f : {Fault::Declared, Fault::Unexpected}) {
    v.push_back({Obj::LocalDelegate, "on_signal_request", f});
    v.push_back({Obj::LocalDelegate, "on_packets_available", f});
    v.push_back({Obj::RemoteDelegate, "on_signal_request", f});
    v.push_back({Obj::RemoteDelegate, "on_track_published", f});
    v.push_back({Obj::RemoteDelegate, "on_track_unpublished", f});
  }
  // A bad result: a 16-byte IV from encrypt, a truncated payload from decrypt.
  for (Fault f : {Fault::Declared, Fault::Unexpected, Fault::BadResult}) {
    v.push_back({Obj::Aes, "encrypt", f});
    v.push_back({Obj::Aes, "decrypt", f});
  }
  return v;
}

std::string case_name(const ::testing::TestParamInfo<MethodCase>& info) {
  const char* obj = info.param.table == Obj::LocalDelegate ? "local" : info.param.table == Obj::RemoteDelegate ? "remote" : "provider";
  return std::string(obj) + "_" + info.param.method + "_" + fault_name(info.param.fault);
}

INSTANTIATE_TEST_SUITE_P(Host, MethodFault, ::testing::ValuesIn(method_cases()), case_name);

// ---- tables never registered -------------------------------------------------------

struct UnregisteredCase {
  const char* name;
  TrackTable table;
};

class Unregistered : public ::testing::TestWithParam<UnregisteredCase> {
 protected:
  void TearDown() override { register_track_tables(); }
};

TEST_P(Unregistered, CostsWhatHappensMeanwhileAndThenTheManagersServe) {
  const TrackTable t = GetParam().table;
  auto aes = AesGcm::make();
  const bool e2ee = t == TrackTable::Encryption || t == TrackTable::Decryption;
  Sender tx(e2ee ? aes.get() : nullptr);
  Receiver rx(e2ee ? aes.get() : nullptr);
  reset_logs();
  const std::string unregistered = "Callback interface called before its table was registered";
  uint64_t track = 0, stream = 0;
  if (t == TrackTable::RemoteDelegate) {
    // The track is announced while the host has no table: nobody hears of it.
    unregister_track_table(t);
    EXPECT_EQ(handle_join_response(rx.manager, join_response({{"alice", {proto_info(tx.pub_handle, "DTR_chat", "chat")}}}))
                  .code,
              0);
    EXPECT_TRUE(logged("Delegate call failed: " + unregistered));
    register_track_tables();
    // Unpublished and published again, it is heard of.
    EXPECT_EQ(handle_participant_update(rx.manager, participant_update({{"alice", {}}}), "me").code, 0);
    EXPECT_EQ(rx.delegate->wait_unpublished(1), std::vector<std::string>{"DTR_chat"});
    track = rx.announce(tx.pub_handle, false);
    stream = subscribe_answered(rx, track);
  } else {
    track = rx.announce(tx.pub_handle, e2ee);
    stream = subscribe_answered(rx, track);
    expect_served(tx, rx, stream, "before");
    unregister_track_table(t);
    if (t == TrackTable::LocalDelegate) {
      push_lost(tx, "lost");
      EXPECT_TRUE(logged("Delegate call failed: " + unregistered));
    } else if (t == TrackTable::Encryption) {
      push_lost(tx, "lost");
      EXPECT_TRUE(logged("Process failed: Encryption failed: " + unregistered));
    } else {
      rx.deliver(tx.push(frame_of("lost")), kSubHandle);
      EXPECT_TRUE(logged("Decryption failed: " + unregistered));
    }
    register_track_tables();
  }
  expect_served(tx, rx, stream, "after");
  free_stream(stream);
}

INSTANTIATE_TEST_SUITE_P(Host, Unregistered,
                         ::testing::Values(UnregisteredCase{"local_delegate", TrackTable::LocalDelegate},
                                           UnregisteredCase{"remote_delegate", TrackTable::RemoteDelegate},
                                           UnregisteredCase{"encryption", TrackTable::Encryption},
                                           UnregisteredCase{"decryption", TrackTable::Decryption}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exported methods on a host object whose table is missing: the delegates'
// fail with code 2, the providers with their declared error; no call is made.
TEST(UnregisteredExports, FailWithoutCallingTheHost) {
  auto local = Delegate::make();
  auto remote = RemoteDelegate::make();
  auto aes = AesGcm::make();
  const std::string text = "Callback interface called before its table was registered";
  struct Case {
    const char* name;
    TrackTable table;
    std::function<Outcome()> call;
    int code;
  };
  auto status_of = [](host::Status& st, ValueBuffer ret = {0, 0, nullptr}) {
    Outcome o;
    o.code = st.code();
    if (o.code != 0) o.buffer = st.error_bytes();
    (void)host::take(ret);
    return o;
  };
  const std::vector<Case> cases{
      {"local_on_signal_request", TrackTable::LocalDelegate,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_localdatatrackmanagerdelegate_on_signal_request(
             local->handle(), host::to_buffer(Enc().bytes(ByteList{})), &st);
         return status_of(st);
       },
       2},
      {"local_on_packets_available", TrackTable::LocalDelegate,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_localdatatrackmanagerdelegate_on_packets_available(
             local->handle(), host::to_buffer(Enc().i32(1).bytes(ByteList{1, 2})), &st);
         return status_of(st);
       },
       2},
      {"remote_on_signal_request", TrackTable::RemoteDelegate,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_remotedatatrackmanagerdelegate_on_signal_request(
             remote->handle(), host::to_buffer(Enc().bytes(ByteList{})), &st);
         return status_of(st);
       },
       2},
      {"remote_on_track_unpublished", TrackTable::RemoteDelegate,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_remotedatatrackmanagerdelegate_on_track_unpublished(remote->handle(),
                                                                                   host::to_buffer("DTR_x"), &st);
         return status_of(st);
       },
       2},
      {"encrypt", TrackTable::Encryption,
       [&] {
         host::Status st;
         ValueBuffer r = zorvane_datatrack_fn_method_encryptionprovider_encrypt(
             aes->encryption_handle(), host::to_buffer(Enc().bytes(ByteList{1, 2, 3})), &st);
         return status_of(st, r);
       },
       1},
      {"decrypt", TrackTable::Decryption,
       [&] {
         host::Status st;
         ValueBuffer r = zorvane_datatrack_fn_method_decryptionprovider_decrypt(
             aes->decryption_handle(), host::to_buffer(Enc().bytes(ByteList{1}).bytes(ByteList(12, 0)).u8(0)),
             host::to_buffer("alice"), &st);
         return status_of(st, r);
       },
       1},
  };
  for (const auto& c : cases) {
    unregister_track_table(c.table);
    Outcome o = c.call();
    register_track_tables();
    EXPECT_EQ(o.code, c.code) << c.name;
    if (c.code == 1) {
      Dec d(o.buffer);
      EXPECT_EQ(d.i32(), 1) << c.name;  // Failed
      EXPECT_NE(d.str().find(text), std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(local->requests().empty());
  EXPECT_EQ(local->batch_count(), 0u);
  EXPECT_TRUE(remote->updates().empty());
  EXPECT_TRUE(aes->senders().empty());
}

// ---- races (bounded; also run under ThreadSanitizer) -----------------------------

// Failing provider calls race the release of both managers: every frame is either
// delivered whole or lost, and the managers end.
TEST(Races, FailingProvidersAgainstRelease) {
  for (int i = 0; i < 10; ++i) {
    auto aes = AesGcm::make();
    auto tx = std::make_unique<Sender>(aes.get());
    auto rx = std::make_unique<Receiver>(aes.get());
    uint64_t track = rx->announce(tx->pub_handle, true);
    uint64_t stream = subscribe_answered(*rx, track);
    aes->faults.fail_next("encrypt", i % 2 ? Fault::Unexpected : Fault::BadResult, 2);
    aes->faults.fail_next("decrypt", Fault::Declared, 2);
    for (int k = 0; k < 6; ++k) {
      ASSERT_EQ(try_push(tx->track, frame_of("f" + std::to_string(k))).code, 0);
    }
    std::thread feeder([&, delegate = tx->delegate, receiving = rx->manager] {
      for (size_t b = 1; b <= delegate->batch_count(); ++b)
        for (const auto& p : delegate->wait_batch(b)) handle_packet_received(receiving, forwarded(p, kSubHandle));
    });
    std::thread releaser([&] { tx.reset(); });
    feeder.join();
    releaser.join();
    rx.reset();
    // The stream ends once the remote manager is gone; what came before is whole.
    for (std::optional<Frame> f; (f = next_frame(stream));) EXPECT_EQ(f->payload.size(), 200u);
    free_stream(stream);
  }
}

}  // namespace
}  // namespace zv::test
