// A hostile host: it reorders its inputs against handle changes and releases,
// drops futures between hand-over and answer, floods the managers, and answers
// from providers that block or call back into the library. Every wait is bounded
// by the watchdog; every loop is bounded in iterations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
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

using namespace std::chrono_literals;

constexpr uint32_t kSub = 9;

ByteList tagged(const std::string& tag, size_t n = 200) {
  ByteList p(n, 0x5a);
  std::copy(tag.begin(), tag.end(), p.begin());
  return p;
}

std::optional<uint32_t> unpublish_of(const zv::proto::SignalRequest& r) {
  auto* u = std::get_if<zv::proto::SignalRequest::Message::UnpublishDataTrackRequest>(&r.message);
  if (!u) return std::nullopt;
  return u->value.pub_handle;
}

uint32_t publish_of(const zv::proto::SignalRequest& r) {
  auto* p = std::get_if<zv::proto::SignalRequest::Message::PublishDataTrackRequest>(&r.message);
  EXPECT_NE(p, nullptr);
  return p ? p->value.pub_handle : 0;
}

// Polls `done` until it holds or the watchdog passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- order across inputs ---------------------------------------------------------

// A packet is routed by the handles current when it was handed in: packets under
// an unknown handle reach no stream, and after the SFU moves the subscription to
// a new handle the frames under it arrive, whole and in order.
TEST(HostileOrder, PacketsFollowTheHandlesCurrentWhenTheyArrive) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  uint64_t stream = rx.subscribed(track, kSub, 1);

  rx.deliver(tx.push(tagged("a")), kSub);
  rx.deliver(tx.push(tagged("stray")), 77);  // nobody's handle
  ASSERT_EQ(handle_subscriber_handles(rx.manager, subscriber_handles({{11, "DTR_chat"}})).code, 0);
  rx.deliver(tx.push(tagged("b")), 11);
  rx.deliver(tx.push(tagged("c")), 11);

  for (const char* want : {"a", "b", "c"}) {
    auto f = next_frame(stream);
    ASSERT_TRUE(f) << want;
    EXPECT_EQ(f->payload, tagged(want));
  }
  free_stream(stream);
}

// ---- answers overtaken by a dropped future, an unpublish or the release -------------

enum class Drop { Cancel, Free };

// The host polls publish_track once (the request is handed over and reaches the
// SFU), then cancels or frees the future before the SFU answers. The late
// confirmation must not leave a ghost publication: the manager asks to unpublish it.
class DroppedPublish : public ::testing::TestWithParam<Drop> {};

TEST_P(DroppedPublish, TheLateConfirmationIsUnpublished) {
  auto d = Delegate::make();
  uint64_t m = new_manager(*d);
  host::Enc e;
  e.str("ghost").none().none();
  uint64_t fut = zorvane_ffi_fn_method_localdatatrackmanager_publish_track(clone_manager(m), host::to_buffer(e));
  host::FutureDriver driver;
  driver.poll_and_wait_wake(fut, ffi_zorvane_ffi_future_poll_u64, 0ms);
  uint32_t handle = publish_of(d->wait_request(1));
  if (GetParam() == Drop::Cancel) ffi_zorvane_ffi_future_cancel_u64(fut);
  ffi_zorvane_ffi_future_free_u64(fut);

  ASSERT_EQ(handle_publish_response(m, publish_response(proto_info(handle, "DTR_g", "ghost"))).code, 0);
  EXPECT_EQ(unpublish_of(d->wait_request(2)), handle);
  free_manager(m);
  d->wait_freed();
  EXPECT_EQ(d->frees(), 1);
}

INSTANTIATE_TEST_SUITE_P(Host, DroppedPublish, ::testing::Values(Drop::Cancel, Drop::Free),
                         [](const auto& info) { return info.param == Drop::Cancel ? "Cancel" : "Free"; });

// The SFU's confirmation arrives after the manager was released: the pending
// publication fails with Disconnected and the delegate is released once.
TEST(HostileRelease, AConfirmationAfterTheReleaseFindsNoManager) {
  for (int i = 0; i < 20; ++i) {
    auto d = Delegate::make();
    uint64_t m = new_manager(*d);
    auto pending = start_publish(m, {.name = "late"});
    uint32_t handle = publish_of(d->wait_request(1));
    uint64_t keep = clone_manager(m);  // the host still holds a clone to relay with
    free_manager(m);
    std::thread relay([&] { (void)handle_publish_response(keep, publish_response(proto_info(handle, "DTR_l", "late"))); });
    Outcome o = within(std::move(pending), "publish");
    relay.join();
    if (o.code == 0) {
      free_track(o.value);  // the answer won: a track that the release then ends
    } else {
      EXPECT_EQ(o.code, 1);
    }
    free_manager(keep);
    d->wait_freed();
    EXPECT_EQ(d->frees(), 1);
  }
}

// ---- providers released once, whoever drops what and when --------------------------

// A provider of our own: counts its releases, and its encrypt can block until let
// go or call back into the library on the same track.
struct Hostile {
  std::mutex mu;
  std::condition_variable cv;
  bool blocking = false;
  bool inside = false;
  std::atomic<uint64_t> reenter_track{0};
  std::atomic<int> frees{0};
  std::atomic<int> calls{0};
  std::atomic<int8_t> reentered_code{-1};
};
Hostile* g_hostile = nullptr;

// The table is global: providers of earlier tests may be released through it
// late, so only our own handle counts.
constexpr uint64_t kHostileHandle = 5;
void hostile_free(uint64_t h) {
  if (h == kHostileHandle) g_hostile->frees.fetch_add(1);
}
uint64_t hostile_clone(uint64_t h) {
  ADD_FAILURE() << "provider cloned";
  return h;
}
void hostile_encrypt(uint64_t, ValueBuffer payload, ValueBuffer* out, CallStatus*) {
  Hostile& h = *g_hostile;
  h.calls.fetch_add(1);
  host::Dec arg(host::take(payload));
  ByteList plain = arg.bytes();
  {
    std::unique_lock lock(h.mu);
    h.inside = true;
    h.cv.notify_all();
    h.cv.wait_for(lock, kWatchdog, [&] { return !h.blocking; });
  }
  if (uint64_t t = h.reenter_track.exchange(0)) {
    Outcome o = try_push(t, tagged("inner"));
    h.reentered_code.store(o.code);
  }
  *out = host::to_buffer(host::Enc().bytes(plain).bytes(ByteList(12, 1)).u8(0));
}

class HostileProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hostile = &h;
    (void)Delegate::make();  // registers the delegate table
    static const EncryptionProviderVtable vt{&hostile_free, &hostile_clone, &hostile_encrypt};
    zorvane_datatrack_fn_init_callback_vtable_encryptionprovider(&vt);
  }
  void TearDown() override { register_track_tables(); }
  Hostile h;
  const uint64_t provider = kHostileHandle;
};

// An encrypt that calls try_push on its own track from inside the library: the
// inner push is answered (pushed or refused) and the outer one returns.
TEST_F(HostileProvider, ReenteringTryPushFromEncryptReturns) {
  auto d = Delegate::make();
  host::Status st;
  uint64_t m = zorvane_ffi_fn_constructor_localdatatrackmanager_new(d->handle(), host::optional_handle(provider), &st);
  ASSERT_EQ(st.code(), 0);
  uint64_t track = publish_confirmed(m, *d, 1, {.name = "re"}, "DTR_re", true);
  h.reenter_track.store(track);
  auto outer = std::async(std::launch::async, [&] { return try_push(track, tagged("outer")); });
  Outcome o = within(std::move(outer), "re-entered try_push");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(h.reentered_code.load(), -1);
  free_track(track);
  free_manager(m);
  d->wait_freed();
  EXPECT_TRUE(eventually([&] { return h.frees.load() == 1; })) << h.frees.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.frees.load(), 1);
}

// An encrypt that blocks while the host releases the track and the manager from
// other threads: once let go, everything ends and the provider is released once.
TEST_F(HostileProvider, BlockedEncryptAgainstTheRelease) {
  for (int i = 0; i < 8; ++i) {
    h.frees = 0;
    auto d = Delegate::make();
    host::Status st;
    uint64_t m = zorvane_ffi_fn_constructor_localdatatrackmanager_new(d->handle(), host::optional_handle(provider), &st);
    ASSERT_EQ(st.code(), 0);
    uint64_t track = publish_confirmed(m, *d, 1, {.name = "blk"}, "DTR_blk", true);
    {
      std::lock_guard lock(h.mu);
      h.blocking = true;
      h.inside = false;
    }
    auto push = std::async(std::launch::async, [&] { return try_push(track, tagged("held")); });
    {
      std::unique_lock lock(h.mu);
      ASSERT_TRUE(h.cv.wait_for(lock, kWatchdog, [&] { return h.inside; }));
    }
    std::thread releaser([&] {
      if (i % 2) {
        free_manager(m);
        unpublish(track);
      } else {
        unpublish(track);
        free_manager(m);
      }
    });
    if (i % 4 < 2) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(h.mu);
      h.blocking = false;
    }
    h.cv.notify_all();
    releaser.join();
    (void)within(std::move(push), "blocked try_push");
    free_track(track);
    d->wait_freed();
    EXPECT_EQ(d->frees(), 1);
    EXPECT_TRUE(eventually([&] { return h.frees.load() == 1; })) << "round " << i << ": " << h.frees.load();
  }
}

// ---- remote side: releases in every order ------------------------------------------

enum class First { Manager, Stream, Track };

class RemoteReleaseOrder : public ::testing::TestWithParam<First> {};

TEST_P(RemoteReleaseOrder, TheDelegateIsReleasedOnceAndTheStreamEnds) {
  auto aes = AesGcm::make();
  Sender tx(aes.get());
  auto d = RemoteDelegate::make();
  uint64_t m = new_remote_manager(*d, aes.get());
  ASSERT_EQ(handle_join_response(m, join_response({{"alice", {proto_info(tx.pub_handle, "DTR_chat", "chat", true)}}})).code, 0);
  uint64_t track = d->wait_track(1);
  auto pending = subscribe(track);
  ASSERT_TRUE(d->wait_update(1));
  ASSERT_EQ(handle_subscriber_handles(m, subscriber_handles({{kSub, "DTR_chat"}})).code, 0);
  Outcome o = within(std::move(pending), "subscribe");
  ASSERT_EQ(o.code, 0);
  uint64_t stream = o.value;
  auto read = start_next_frame(stream);  // a read pending across the releases
  switch (GetParam()) {
    case First::Manager:
      free_remote_manager(m);
      free_remote_track(track);
      break;
    case First::Track:
      free_remote_track(track);
      free_remote_manager(m);
      break;
    case First::Stream:
      free_stream(stream);
      stream = 0;
      free_remote_track(track);
      free_remote_manager(m);
      break;
  }
  Outcome r = within(std::move(read), "pending next");
  EXPECT_FALSE(frame_of(r));
  if (stream) free_stream(stream);
  EXPECT_TRUE(eventually([&] { return d->frees() >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d->frees(), 1);
}

INSTANTIATE_TEST_SUITE_P(Host, RemoteReleaseOrder, ::testing::Values(First::Manager, First::Stream, First::Track),
                         [](const auto& info) {
                           switch (info.param) {
                             case First::Manager: return "Manager";
                             case First::Stream: return "Stream";
                             default: return "Track";
                           }
                         });

// ---- floods: memory bounded, no control input lost ---------------------------------

// Frames nobody reads: a stream with room for 4 holds at most 4 after a flood,
// and the SFU's withdrawal of the track that comes after the flood is not lost.
TEST(HostileFlood, UnreadFramesStayBoundedAndTheWithdrawalArrives) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  uint64_t stream = rx.subscribed(track, kSub, 1, "DTR_chat", 4);
  std::vector<ByteList> packets;
  for (int k = 0; k < 300; ++k) {
    auto batch = tx.push(tagged("f" + std::to_string(k)));
    packets.insert(packets.end(), batch.begin(), batch.end());
  }
  for (int round = 0; round < 3; ++round) rx.deliver(packets, kSub);  // late repeats too
  ASSERT_EQ(handle_participant_update(rx.manager, participant_update({{"alice", {}}}), "me").code, 0);
  EXPECT_EQ(rx.delegate->wait_unpublished(1), std::vector<std::string>{"DTR_chat"});
  EXPECT_EQ(within(remote_wait_for_unpublish(track), "wait_for_unpublish").code, 0);
  int held = 0;
  while (next_frame(stream)) ++held;
  EXPECT_LE(held, 4);
  free_stream(stream);
}

// Subscribe/unsubscribe churn, with the SFU answering each at once: every request
// is answered, and a stream made after the churn is served.
TEST(HostileFlood, SubscribeChurnThenAServedStream) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  rx.delegate->answer_subscriptions(rx.manager, kSub);
  for (int k = 0; k < 100; ++k) {
    Outcome o = within(subscribe(track), "churned subscribe");
    ASSERT_EQ(o.code, 0) << k;
    free_stream(o.value);
  }
  Outcome o = within(subscribe(track), "final subscribe");
  ASSERT_EQ(o.code, 0);
  rx.deliver(tx.push(tagged("after")), kSub);
  auto f = next_frame(o.value);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, tagged("after"));
  rx.delegate->answer_subscriptions(0, 0);
  free_stream(o.value);
}

// A flood of try_push that nobody's SFU drains, then a republish and the release:
// neither is lost and both managers end.
TEST(HostileFlood, ARepublishAfterAPushFloodIsNotLost) {
  auto d = Delegate::make();
  uint64_t m = new_manager(*d);
  uint64_t track = publish_confirmed(m, *d, 1, {.name = "fl"}, "DTR_fl");
  for (int k = 0; k < 2000; ++k) (void)try_push(track, tagged("x", 64));
  republish(m);
  auto req = d->wait_request(2);
  uint32_t handle = publish_of(req);
  ASSERT_EQ(handle_publish_response(m, publish_response(proto_info(handle, "DTR_fl2", "fl"))).code, 0);
  EXPECT_TRUE(eventually([&] { return track_info(track).sid == "DTR_fl2"; }));
  free_track(track);
  free_manager(m);
  d->wait_freed();
}


// Two publishers' tracks on one receiver; the SFU swaps their subscriber handles.
// A packet goes to the track its handle names when it arrives, never the other.
TEST(HostileOrder, SwappedHandlesNeverCrossFramesBetweenTracks) {
  Sender alice(nullptr);
  Sender bob(nullptr);
  Receiver rx(nullptr);
  ASSERT_EQ(handle_join_response(rx.manager, join_response({{"alice", {proto_info(alice.pub_handle, "DTR_a", "a")}},
                                                            {"bob", {proto_info(bob.pub_handle, "DTR_b", "b")}}}))
                .code,
            0);
  uint64_t t1 = rx.delegate->wait_track(1);
  uint64_t t2 = rx.delegate->wait_track(2);
  rx.tracks = {t1, t2};
  uint64_t ta = remote_track_info(t1).sid == "DTR_a" ? t1 : t2;
  uint64_t tb = ta == t1 ? t2 : t1;
  uint64_t sa = rx.subscribed(ta, 9, 1, "DTR_a");
  uint64_t sb = rx.subscribed(tb, 10, 2, "DTR_b");
  for (int round = 0; round < 6; ++round) {
    const bool swapped = round % 2;
    const uint16_t ha = swapped ? 10 : 9, hb = swapped ? 9 : 10;
    if (round) {
      ASSERT_EQ(handle_subscriber_handles(rx.manager, subscriber_handles({{ha, "DTR_a"}, {hb, "DTR_b"}})).code, 0);
    }
    const std::string ra = "a" + std::to_string(round), rb = "b" + std::to_string(round);
    rx.deliver(alice.push(tagged(ra)), ha);
    rx.deliver(bob.push(tagged(rb)), hb);
    auto fa = next_frame(sa);
    auto fb = next_frame(sb);
    ASSERT_TRUE(fa && fb) << round;
    EXPECT_EQ(fa->payload, tagged(ra)) << round;
    EXPECT_EQ(fb->payload, tagged(rb)) << round;
  }
  free_stream(sa);
  free_stream(sb);
}

// The host polls subscribe once (the request reaches the SFU) and drops the
// future before the SFU's handle arrives: the subscription must not stay at the
// SFU with nobody to read it, so an unsubscribe update follows.
class DroppedSubscribe : public ::testing::TestWithParam<Drop> {};

TEST_P(DroppedSubscribe, TheLateHandleIsUnsubscribed) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  uint64_t fut = zorvane_ffi_fn_method_remotedatatrack_subscribe(zorvane_ffi_fn_clone_remotedatatrack(track, nullptr));
  host::FutureDriver driver;
  driver.poll_and_wait_wake(fut, ffi_zorvane_ffi_future_poll_u64, 0ms);
  auto u = rx.delegate->wait_update(1);
  ASSERT_TRUE(u && u->subscribe);
  if (GetParam() == Drop::Cancel) ffi_zorvane_ffi_future_cancel_u64(fut);
  ffi_zorvane_ffi_future_free_u64(fut);
  ASSERT_EQ(handle_subscriber_handles(rx.manager, subscriber_handles({{kSub, "DTR_chat"}})).code, 0);
  auto un = rx.delegate->wait_update(2);
  ASSERT_TRUE(un);
  EXPECT_FALSE(un->subscribe);
  EXPECT_EQ(un->track_sid, "DTR_chat");
  // And the track can still be subscribed afresh.
  uint64_t stream = rx.subscribed(track, kSub, 3);
  rx.deliver(tx.push(tagged("fresh")), kSub);
  auto f = next_frame(stream);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, tagged("fresh"));
  free_stream(stream);
}

INSTANTIATE_TEST_SUITE_P(Host, DroppedSubscribe, ::testing::Values(Drop::Cancel, Drop::Free),
                         [](const auto& info) { return info.param == Drop::Cancel ? "Cancel" : "Free"; });

// More pending publications than the input holds, released from another thread
// while more are being asked for: every publication ends, none hangs.
TEST(HostileRelease, ShutdownUnderAFullLocalManager) {
  for (int round = 0; round < 3; ++round) {
    auto d = Delegate::make();
    uint64_t m = new_manager(*d);
    std::vector<std::future<Outcome>> pending;
    for (int k = 0; k < 600; ++k) pending.push_back(start_publish(m, {.name = "p" + std::to_string(k)}));
    std::thread releaser([&] { free_manager(m); });
    releaser.join();
    for (auto& p : pending) {
      Outcome o = within(std::move(p), "publication at the shutdown");
      EXPECT_EQ(o.code, 1);
      if (o.code == 1) {
        EXPECT_EQ(flat_error(o.buffer).index, 6);  // Disconnected
      }
    }
    d->wait_freed();
    EXPECT_EQ(d->frees(), 1);
  }
}

// The SFU repeats participant updates thousands of times, the track coming and
// going; the last one withdraws it. The final state is what the last said.
TEST(HostileFlood, ParticipantUpdateFloodEndsInTheLastState) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  auto with = participant_update({{"alice", {proto_info(tx.pub_handle, "DTR_chat", "chat")}}});
  auto without = participant_update({{"alice", {}}});
  for (int k = 0; k < 3000; ++k) ASSERT_EQ(handle_participant_update(rx.manager, k % 2 ? without : with, "me").code, 0);
  ASSERT_EQ(handle_participant_update(rx.manager, without, "me").code, 0);
  EXPECT_EQ(within(remote_wait_for_unpublish(track), "wait_for_unpublish").code, 0);
  // Every announcement the flood made is withdrawn again, and every track handed
  // out ends unpublished.
  EXPECT_TRUE(eventually([&] { return rx.delegate->unpublished().size() == rx.delegate->tracks().size(); }))
      << rx.delegate->unpublished().size() << " withdrawn of " << rx.delegate->tracks().size();
  for (uint64_t t : rx.delegate->tracks()) EXPECT_FALSE(remote_is_published(t));
  // More announcements and withdrawals may still be on their way to the delegate:
  // once the manager is released and its delegate let go, every track handed out
  // is known, and the receiver frees each.
  free_remote_manager(rx.manager);
  rx.manager = 0;
  EXPECT_TRUE(eventually([&] { return rx.delegate->frees() == 1; }));
  rx.tracks = rx.delegate->tracks();
}

// ---- deadlines ---------------------------------------------------------------------

// A subscribe the SFU never answers ends within the subscribe deadline (plus
// slack), while packets keep arriving for nobody.
TEST(HostileDeadline, AnUnansweredSubscribeTimesOut) {
  Sender tx(nullptr);
  Receiver rx(nullptr);
  uint64_t track = rx.announce(tx.pub_handle, false);
  const auto start = std::chrono::steady_clock::now();
  auto pending = subscribe(track);
  ASSERT_TRUE(rx.delegate->wait_update(1));
  std::atomic<bool> stop{false};
  auto packets = tx.push(tagged("noise"));
  std::thread noise([&] {
    while (!stop) {
      rx.deliver(packets, kSub);
      std::this_thread::sleep_for(1ms);
    }
  });
  Outcome o = within(std::move(pending), "unanswered subscribe");
  stop = true;
  noise.join();
  EXPECT_EQ(o.code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}


// A local delegate whose on_signal_request does not return until let go (at most
// the watchdog): the manager's output stalls on it.
struct Stalled {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int entered = 0;
  std::atomic<int> frees{0};
};
Stalled* g_stalled = nullptr;

// The table is global: objects of earlier tests may be released through it late,
// so only our own handle counts.
constexpr uint64_t kStalledHandle = 3;
void stalled_free(uint64_t h) {
  if (h == kStalledHandle) g_stalled->frees.fetch_add(1);
}
uint64_t stalled_clone(uint64_t h) {
  ADD_FAILURE() << "delegate cloned";
  return h;
}
void stalled_request(uint64_t, ValueBuffer request, void*, CallStatus*) {
  (void)host::take(request);
  std::unique_lock lock(g_stalled->mu);
  ++g_stalled->entered;
  g_stalled->cv.notify_all();
  g_stalled->cv.wait_for(lock, kWatchdog, [] { return !g_stalled->held; });
}
void stalled_packets(uint64_t, ValueBuffer packets, void*, CallStatus*) { (void)host::take(packets); }

enum class WhileStalled { Timeout, Release };

class StalledDelegate : public ::testing::TestWithParam<WhileStalled> {
 protected:
  void SetUp() override {
    g_stalled = &st;
    static const LocalDataTrackManagerDelegateVtable vt{&stalled_free, &stalled_clone, &stalled_request,
                                                         &stalled_packets};
    zorvane_ffi_fn_init_callback_vtable_localdatatrackmanagerdelegate(&vt);
  }
  void TearDown() override {
    let_go();
    register_track_tables();
  }
  void let_go() {
    {
      std::lock_guard lock(st.mu);
      st.held = false;
    }
    st.cv.notify_all();
  }
  Stalled st;
};

// A delegate that stalls the manager's output holds off neither the publish
// deadline nor the release: both publications end (Timeout, or Disconnected at
// the release, which returns at once), and the delegate is released once after
// it lets go.
TEST_P(StalledDelegate, HoldsOffNeitherTheDeadlineNorTheRelease) {
  host::Status status;
  uint64_t m = zorvane_ffi_fn_constructor_localdatatrackmanager_new(kStalledHandle, host::optional_handle(std::nullopt), &status);
  ASSERT_EQ(status.code(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto first = start_publish(m, {.name = "one"});
  {
    std::unique_lock lock(st.mu);
    ASSERT_TRUE(st.cv.wait_for(lock, kWatchdog, [&] { return st.entered == 1; }));
  }
  auto second = start_publish(m, {.name = "two"});  // its request waits behind the stalled one
  int32_t want = 4;                                  // Timeout
  if (GetParam() == WhileStalled::Release) {
    want = 6;  // Disconnected
    auto released = std::async(std::launch::async, [&] {
      free_manager(m);
      return Outcome{};
    });
    (void)within(std::move(released), "release while the delegate stalls");
  }
  for (auto* f : {&first, &second}) {
    Outcome o = within(std::move(*f), "publication while the delegate stalls");
    ASSERT_EQ(o.code, 1);
    EXPECT_EQ(flat_error(o.buffer).index, want);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  let_go();
  if (GetParam() == WhileStalled::Timeout) free_manager(m);
  EXPECT_TRUE(eventually([&] { return st.frees.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(st.frees.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Host, StalledDelegate, ::testing::Values(WhileStalled::Timeout, WhileStalled::Release),
                         [](const auto& info) { return info.param == WhileStalled::Timeout ? "Timeout" : "Release"; });

// ---- large frames handed to the forwarder with a wake of their own ---------------------

// Sizes around the size from which a frame's packets are handed over with a
// wake of their own, mixed with small ones.
constexpr size_t kLargeSizes[] = {64 * 1024, 900, 200 * 1024, 64 * 1024 - 1, 100 * 1024};

std::string frame_tag(int pusher, int i) { return "p" + std::to_string(pusher) + "-" + std::to_string(i) + ";"; }
ByteList large_frame(int pusher, int i) {
  return tagged(frame_tag(pusher, i), kLargeSizes[static_cast<size_t>(pusher + i) % std::size(kLargeSizes)]);
}

// Large and small frames pushed from two threads while the host's
// on_packets_available holds its worker, relayed by a host thread batch by
// batch as they come, read from a stream that is dropped half-way: each
// pusher's frames arrive whole and in its order, the unsubscribe reaches the
// SFU, and every host delegate is released once. The relay does not wait for
// the receiver, so packets past a subscription's queue bound are dropped and
// whole frames with them: frames may be missing, never cut or reordered.
TEST(HostileLargeFrames, FramesStayWholeAndInOrderUpToADroppedSubscription) {
  constexpr int kPushers = 2, kFrames = 10, kRead = 8;
  for (auto hold : {0ms, 15ms}) {
    SCOPED_TRACE(hold.count());
    auto tx = std::make_unique<Sender>(nullptr);
    auto rx = std::make_unique<Receiver>(nullptr);
    const auto txd = tx->delegate;
    const auto rxd = rx->delegate;
    const uint64_t track = rx->announce(tx->pub_handle, false);
    const uint64_t stream = rx->subscribed(track, kSub, 1, "DTR_chat", 64);
    txd->hold_packets(hold);
    std::atomic<int> pushing{kPushers}, accepted{0};
    std::atomic<bool> relayed{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kPushers; ++t)
      pushers.emplace_back([&, t] {
        for (int i = 0; i < kFrames; ++i) {
          const Outcome o = try_push(tx->track, large_frame(t, i));
          EXPECT_TRUE(o.code == 0 || o.code == 1) << o.code;  // a full queue may refuse a frame
          accepted.fetch_add(o.code == 0);
        }
        pushing.fetch_sub(1);
      });
    std::thread relay([&] {
      const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
      size_t done = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const bool last = pushing.load() == 0;
        if (done < txd->batch_count()) {
          rx->deliver(txd->wait_batch(++done), kSub);
        } else if (last) {
          std::this_thread::sleep_for(50ms);  // the forwarder may still hold batches
          if (done == txd->batch_count()) break;
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
      relayed = true;
    });
    // One read at a time; the last may stay pending until the stream is dropped.
    std::optional<std::future<Outcome>> pending;
    int read = 0;
    int last_of[kPushers] = {-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (read < kRead && std::chrono::steady_clock::now() < deadline) {
      if (!pending) pending = start_next_frame(stream);
      if (pending->wait_for(100ms) != std::future_status::ready) {
        if (!relayed) continue;
        if (pending->wait_for(500ms) != std::future_status::ready) break;  // nothing more comes
      }
      auto f = frame_of(pending->get());
      pending.reset();
      if (!f) {
        ADD_FAILURE() << "the stream ended early";
        break;
      }
      const std::string head(f->payload.begin(), f->payload.begin() + std::min<size_t>(16, f->payload.size()));
      const int t = head.size() > 3 ? head[1] - '0' : -1;
      if (t < 0 || t >= kPushers) {
        ADD_FAILURE() << "a frame of nobody's: " << head;
        break;
      }
      const int i = std::stoi(head.substr(3));
      EXPECT_GT(i, last_of[t]) << "pusher " << t << "'s frames out of order";
      last_of[t] = i;
      EXPECT_TRUE(f->payload == large_frame(t, i)) << "frame " << frame_tag(t, i) << " not whole";
      ++read;
    }
    if (pending) {
      // Nothing more came once the relay was done: the frames still to come
      // were dropped with their packets. A read holds its stream, so one more
      // frame answers it before the stream is dropped.
      const size_t batches = txd->batch_count();
      EXPECT_EQ(try_push(tx->track, tagged("last;", 900)).code, 0);
      rx->deliver(txd->wait_batch(batches + 1), kSub);
      EXPECT_TRUE(frame_of(within(std::move(*pending), "a read answered by one more frame")))
          << "the stream ended early";
      pending.reset();
    }
    free_stream(stream);  // while frames may still be relayed
    for (auto& p : pushers) p.join();
    relay.join();
    EXPECT_GE(read, 1) << "no frame came through";
    EXPECT_LE(read, accepted.load());
    auto u = rxd->wait_update(2);
    EXPECT_TRUE(u && !u->subscribe) << "the dropped subscription was not withdrawn";
    rx.reset();
    tx.reset();
    EXPECT_TRUE(eventually([&] { return txd->frees() == 1 && rxd->frees() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(txd->frees(), 1);
    EXPECT_EQ(rxd->frees(), 1);
  }
}

// The host releases a local track and its manager while large frames are
// queued for the forwarder and on_packets_available holds its worker, with a
// pusher still pushing on a reference of its own: the releases return at once,
// the pusher's pushes end, and the delegate is released once, after the last
// reference went.
TEST(HostileLargeFrames, ReleasedWhileLargeFramesAreInFlight) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto d = Delegate::make();
    const uint64_t m = new_manager(*d);
    const uint64_t track = publish_confirmed(m, *d, 1, {.name = "bulk"}, "DTR_bulk");
    d->hold_packets(20ms);
    const uint64_t mine = clone_track(track);
    std::thread pusher([&] {
      for (int i = 0; i < 30; ++i)
        if (try_push(mine, tagged("b" + std::to_string(i), 128 * 1024)).code != 0) break;
      free_track(mine);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 15));
    const auto start = std::chrono::steady_clock::now();
    free_track(track);
    free_manager(m);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "a release waited for the forwarder";
    pusher.join();
    d->wait_freed();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d->frees(), 1);
  }
}

}  // namespace
}  // namespace zv::test
