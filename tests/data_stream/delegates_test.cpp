// The host's delegates behind their callback tables, as the outgoing manager
// sees them: every host failure ends in a value the send can go on with.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/log_capture.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "ffi/callback.h"
#include "ffi/types_gen.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using namespace ::zv::test;
using K = StreamError::Kind;
namespace f = ::zv::ffi;

// ---- the host side -------------------------------------------------------------

// The handles the tests pass in: the delivery delegate, the registry, progress.
constexpr uint64_t kOutgoingHandle = 1, kRegistryHandle = 3, kProgressHandle = 5;

// The script and the record of the fake host in one object: tests set how the callbacks answer,
// and the callbacks note what they were given. The tables hold plain functions that receive just a
// handle, so they reach this state through g_host.
struct HostState {
  // on_packets_available holds this while it reads the delivery settings and records the batch,
  // because deliveries may run on another thread than the test.
  std::mutex mu;
  // Free calls by handle.
  std::array<std::atomic<int>, 8> frees{};
  std::atomic<int> future_frees{0};
  // on_packets_available: how to complete (-1: not at all, kept for later).
  int delivery_status = 0;
  // A function rather than a stored buffer, so that each delivery hands over a newly made one.
  // Null leaves the result's error empty.
  ValueBuffer (*delivery_error)() = nullptr;
  bool complete_on_other_thread = false;
  // Non-null also tells a polling test that the held delivery has arrived.
  void (*pending_complete)(uint64_t, HostCallResultVoid) = nullptr;
  uint64_t pending_data = 0;
  size_t deliveries = 0;
  std::vector<DataPacket> last_batch;
  // Registry and progress: the status of each method and a replacement result.
  int8_t protocol_status = 0, caps_status = 0, ids_status = 0, progress_status = 0;
  int32_t protocol = 2;
  std::vector<int32_t> caps{2, 3};  // exported case indexes
  std::vector<std::string> identities{"bob"};
  std::vector<StreamProgress> progress;
};
// The host's objects live as long as the process: a proxy's free may come from
// a manager task after the test that made it has moved on.
HostState* g_host = nullptr;

// at() throws for a handle of 8 or more, so new test handles must stay below the size of the
// array.
void host_free(uint64_t h) { ++g_host->frees.at(h); }
// A clone keeps its handle, so its free would count on the same entry as the original's.
uint64_t host_clone(uint64_t h) { return h; }

// Code 2 carries a readable message. Code 1 leaves the error buffer alone, which the registry
// tests use as an error that the method does not declare.
void fail(CallStatus* s, int8_t code) {
  s->code = code;
  if (code == 2) s->error = f::string_buffer("boom");
}

// Writes *out before completing anything, since an inline completion runs before this function
// returns. A negative delivery_status keeps the callback for later; otherwise the status and
// optional error are passed on at once, here or from a new thread.
void on_packets_available(uint64_t, ValueBuffer packets, void (*complete)(uint64_t, HostCallResultVoid),
                          uint64_t data, HostFuture* out) {
  f::ArgBuf taken(packets);
  *out = HostFuture{7, [](uint64_t) { ++g_host->future_frees; }};
  std::vector<DataPacket> batch;
  for (const Bytes& b : f::lift<std::vector<Bytes>>(taken))
    batch.push_back(*proto::decode<DataPacket>(Bytes::copy_from(b.span())));
  // Held until the return, even across the inline complete() below. std::mutex is not recursive,
  // so nothing that a completion runs on this thread may lock mu.
  std::lock_guard lock(g_host->mu);
  ++g_host->deliveries;
  g_host->last_batch = std::move(batch);
  // Callback and data are stored under one lock, so a test that sees pending_complete while
  // holding mu can use pending_data too.
  if (g_host->delivery_status < 0) {
    g_host->pending_complete = complete;
    g_host->pending_data = data;
    return;
  }
  HostCallResultVoid r{{static_cast<int8_t>(g_host->delivery_status), f::kEmptyBuffer}};
  if (g_host->delivery_error) r.status.error = g_host->delivery_error();
  if (g_host->complete_on_other_thread) {
    // Captures copies because the locals may be gone when the detached thread runs. It takes no
    // lock, so the completion can even overtake the return of this function.
    std::thread([complete, data, r] { complete(data, r); }).detach();
  } else {
    complete(data, r);
  }
}

void remote_client_protocol(uint64_t, ValueBuffer identity, int32_t* ret, CallStatus* s) {
  f::ArgBuf taken(identity);
  if (g_host->protocol_status) return fail(s, g_host->protocol_status);
  *ret = g_host->protocol;
}
void remote_capabilities(uint64_t, ValueBuffer identity, ValueBuffer* ret, CallStatus* s) {
  f::ArgBuf taken(identity);
  if (g_host->caps_status) return fail(s, g_host->caps_status);
  // Encoded by hand so that a test can send an index that names no capability: {3, 4} goes out as
  // the big-endian int32 values 2, 3, 4, the first being the count.
  f::ByteVec out;
  out.put_be<int32_t>(static_cast<int32_t>(g_host->caps.size()));
  for (int32_t c : g_host->caps) out.put_be<int32_t>(c);
  *ret = std::move(out).release();
}
void remote_identities(uint64_t, ValueBuffer* ret, CallStatus* s) {
  if (g_host->ids_status) return fail(s, g_host->ids_status);
  *ret = f::lower(g_host->identities);
}
void on_progress(uint64_t, ValueBuffer progress, void*, CallStatus* s) {
  f::ArgBuf taken(progress);
  // A failed report is not recorded, so progress holds just the reports the host accepted.
  if (g_host->progress_status) return fail(s, g_host->progress_status);
  g_host->progress.push_back(f::lift<StreamProgress>(taken));
}

const f::OutgoingDataStreamManagerDelegateVtable kOutgoing{host_free, host_clone, on_packets_available};
const f::RemoteParticipantRegistryDelegateVtable kRegistry{host_free, host_clone, remote_client_protocol,
                                                           remote_capabilities, remote_identities};
const f::StreamProgressDelegateVtable kProgress{host_free, host_clone, on_progress};

ValueBuffer declared_error() { return f::lower(PacketDeliveryError{.reason = "full"}); }
ValueBuffer unreadable_error() { return f::string_buffer("??"); }
ValueBuffer message_error() { return f::string_buffer("host went away"); }

class DelegatesTest : public ::testing::Test {
 protected:
  // The check keeps the existing object when the suite is set up again in the same process, as
  // with repeated runs.
  static void SetUpTestSuite() {
    if (!g_host) g_host = new HostState;
  }
  void SetUp() override {
    // The previous test waited for its proxies' frees, so nothing touches the
    // host's state while it is renewed.
    g_host->~HostState();
    // Rebuilt in place because the mutex and atomics cannot be assigned. The address stays the
    // same, so g_host and the fixture's state reference, bound before SetUp runs, refer to the new
    // object.
    new (g_host) HostState;
    f::g_vtable_outgoingdatastreammanagerdelegate.store(&kOutgoing);
    f::g_vtable_remoteparticipantregistrydelegate.store(&kRegistry);
    f::g_vtable_streamprogressdelegate.store(&kProgress);
    manager.emplace(f::lift_callback<OutgoingDataStreamManagerDelegate>(kOutgoingHandle),
                    f::lift_callback<RemoteParticipantRegistryDelegate>(kRegistryHandle));
    // Drops what earlier tests logged, so that warnings() starts empty.
    test::LogCapture::instance().take();
  }
  void TearDown() override {
    manager.reset();
    // The forwarder lets go of the delivery delegate on the runtime, and a
    // writer's last task of the registry; wait (bounded) for both frees.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Loops while either free is outstanding. After the deadline the checks below report the
    // missing free instead of the test hanging.
    while ((state.frees[kOutgoingHandle] == 0 || state.frees[kRegistryHandle] == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(state.frees[kOutgoingHandle], 1);
    EXPECT_EQ(state.frees[kRegistryHandle], 1);
  }

  Result<ByteStreamInfo, StreamError> send(size_t n = 5, bool with_progress = false) {
    SendByteOptions o;
    if (with_progress) o.progress = f::lift_callback<StreamProgressDelegate>(kProgressHandle);
    return run(manager->send_bytes(Bytes::copy_from(std::string_view(corpus_text(n))), std::move(o)));
  }
  // Takes the entries out of the capture, so each call returns the warnings since the previous
  // one; entries of other levels are discarded.
  std::vector<test::LogEntry> warnings() {
    std::vector<test::LogEntry> out;
    for (auto& e : test::LogCapture::instance().take())
      if (e.level == log::Level::Warn) out.push_back(e);
    return out;
  }

  HostState& state = *g_host;
  std::optional<OutgoingManager> manager;
};

// Each outcome is tried on two paths, a one-shot send and a write to an already open stream, and
// both must end alike. Whatever form the host's failure takes, the sender sees SendFailed.
TEST_F(DelegatesTest, DeliveryOutcomes) {
  struct Case {
    const char* name;
    int status;
    ValueBuffer (*error)();
    bool other_thread;
    bool ok;
  } cases[] = {
      {"delivered", 0, nullptr, false, true},
      {"delivered from another thread", 0, nullptr, true, true},
      {"declared PacketDeliveryError", 1, declared_error, false, false},
      {"unreadable error buffer", 1, unreadable_error, true, false},
      {"unexpected failure with a message", 2, message_error, false, false},
      {"unexpected failure, unreadable message", 2, [] { return f::string_buffer("\xff"); }, false, false},
  };
  // Locks because a delivery reads these three fields together under mu.
  auto set = [&](int status, ValueBuffer (*error)(), bool other_thread) {
    std::lock_guard lock(state.mu);
    state.delivery_status = status;
    state.delivery_error = error;
    state.complete_on_other_thread = other_thread;
  };
  for (const auto& c : cases) {
    set(0, nullptr, false);
    // Opened while the host still succeeds: the stream's header is a delivery of its own and would
    // otherwise take the failure meant for the write.
    auto writer = run(manager->stream_bytes({}));
    ASSERT_THAT(writer, ::zv::test::IsOk());
    set(c.status, c.error, c.other_thread);
    auto r = send();
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    auto w = run(writer->write(Bytes::copy_from(std::string_view("x"))));
    EXPECT_EQ(w.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), StreamError::of(K::SendFailed)) << c.name;
      EXPECT_EQ(w.error(), StreamError::of(K::SendFailed)) << c.name;
      EXPECT_FALSE(run(writer->is_open())) << c.name;  // the stream is closed
    }
    set(0, nullptr, false);
    (void)run(writer->close());
  }
  // Every call's HostFuture was freed once.
  EXPECT_EQ(state.future_frees, static_cast<int>(state.deliveries));
}

// The table is looked up at each call, not when the proxy is made, so clearing and restoring it
// affects a manager that already exists.
TEST_F(DelegatesTest, MissingTableIsAFailedDeliveryAndTheForwarderGoesOn) {
  f::g_vtable_outgoingdatastreammanagerdelegate.store(nullptr);
  EXPECT_EQ(send().error(), StreamError::of(K::SendFailed));
  f::g_vtable_outgoingdatastreammanagerdelegate.store(&kOutgoing);
  EXPECT_TRUE(send().ok());
}

TEST_F(DelegatesTest, ReleasingTheManagerDropsAHostCallThatNeverCompletes) {
  auto writer = run(manager->stream_bytes({}));
  ASSERT_THAT(writer, ::zv::test::IsOk());
  // Set after the header was delivered, so the write's packet is the one that is held.
  state.delivery_status = -1;
  // Spawned, since this thread must go on to release the manager while the write is still waiting.
  auto write = async::spawn(async::core_runtime(), writer->write(Bytes::copy_from(std::string_view("x"))));
  for (;;) {
    // Released at the end of each round, which lets the delivery take mu and store its callback.
    std::lock_guard lock(state.mu);
    if (state.pending_complete) break;
  }
  manager.reset();
  auto r = test::block_on(async::core_runtime(), write.join());
  ASSERT_THAT(r, ::zv::test::IsOk());
  // join() succeeds and holds the write's own result. A dropped call gives Internal, unlike the
  // SendFailed of a host that answered with a failure.
  EXPECT_EQ(r->error(), StreamError::of(K::Internal));
  while (state.future_frees < 2) std::this_thread::yield();  // the header's call and the dropped one
  // A late completion finds nothing to complete.
  state.pending_complete(state.pending_data, HostCallResultVoid{{0, f::kEmptyBuffer}});
  // Still two: the late completion must not free the HostFuture a second time.
  EXPECT_EQ(state.future_frees, 2);
}

TEST_F(DelegatesTest, FailedRegistryCallsTakeNeutralValuesAndAreLogged) {
  constexpr const char* target = "zorvane_ffi::core_modules::data_stream::outgoing";
  struct Case {
    const char* name;
    // Selects the status field to set; null for the cases that fail no method by status.
    int8_t HostState::*method;
    int8_t status;
    bool bad_caps;
    bool inline_ok;
    bool deflate_ok;
    std::string warning;
  } cases[] = {
      {"all answer", nullptr, 0, false, true, true, ""},
      {"identities fail", &HostState::ids_status, 2, false, false, false,
       "remote_identities failed: Callback interface failure: boom"},
      {"identities report an error they do not declare", &HostState::ids_status, 1, false, false, false,
       "remote_identities failed: Callback interface method returned unexpected error"},
      {"protocol fails", &HostState::protocol_status, 2, false, false, false,
       "remote_client_protocol failed: Callback interface failure: boom"},
      {"capabilities fail", &HostState::caps_status, 2, false, true, false,
       "remote_capabilities failed: Callback interface failure: boom"},
      {"capability out of range", nullptr, 0, true, true, false,
       "remote_capabilities failed: Callback interface failure: Invalid ClientCapability enum value: 4"},
  };
  for (const auto& c : cases) {
    // The cases share one HostState, so the previous case's failure is cleared first.
    state.ids_status = state.protocol_status = state.caps_status = 0;
    // One unknown index spoils the whole list: with {3, 4} the valid 3 is lost as well, so
    // compression is off while the single packet remains.
    state.caps = c.bad_caps ? std::vector<int32_t>{3, 4} : std::vector<int32_t>{2, 3};
    if (c.method) state.*c.method = c.status;
    // A small payload shows the single-packet decision, a compressible one too
    // large for one packet the compression decision.
    ASSERT_TRUE(send(5).ok()) << c.name;
    EXPECT_EQ(header_of(state.last_batch.at(0))->inline_content.has_value(), c.inline_ok) << c.name;
    ASSERT_TRUE(send(40000).ok()) << c.name;
    EXPECT_EQ(header_of(state.last_batch.at(0))->compression == proto::Header_Compression::RawDeflate, c.deflate_ok)
        << c.name;
    // Covers both sends, so a failing method may be logged more than once; the check is on
    // presence and text, not on the count.
    auto w = warnings();
    EXPECT_EQ(w.empty(), c.warning.empty()) << c.name;
    for (const auto& e : w) {
      EXPECT_EQ(e.target, target);
      EXPECT_EQ(e.message, c.warning);
    }
  }
}

TEST_F(DelegatesTest, FailedProgressReportIsLoggedAndTheSendSucceeds) {
  ASSERT_TRUE(send(5, true).ok());
  ASSERT_EQ(state.progress.size(), 1u);
  EXPECT_EQ(state.progress[0], (StreamProgress{5, 5}));
  state.progress_status = 2;
  EXPECT_TRUE(send(5, true).ok());
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "on_progress failed: Callback interface failure: boom");
  // One free for each send, counted together because both delegates carry the same handle.
  // TearDown does not wait for this handle, so both must be gone once the sends have returned.
  EXPECT_EQ(state.frees[kProgressHandle], 2);  // both progress delegates were let go
}

}  // namespace
}  // namespace zv::ds
