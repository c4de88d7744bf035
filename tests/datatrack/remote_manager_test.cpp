// The remote data-track manager in process: publications, subscriptions, packet
// routing and shutdown, with an SFU played by the test's delegate.
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizers' runtime
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/select.h"
#include "datatrack/fakes.h"
#include "datatrack/packetizer.h"
#include "datatrack/remote/manager.h"
#include "datatrack/test_util.h"
#include "protocol/messages.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using Update = proto::UpdateDataSubscription_Update;
constexpr auto kLimit = 10s;  // how long a test waits for something that must happen

// The host's delegate and the SFU in one: records every output and, when told
// to, answers each subscribe update with a subscriber handle.
class Sfu : public RemoteManagerDelegate {
 public:
  // An ASSERT that fails returns from this function only, so a request that isn't a single
  // subscribe update is reported but not recorded, and a test waiting for it then runs into
  // kLimit.
  void on_signal_request(Bytes request) override {
    auto req = proto::decode<proto::SignalRequest>(request);
    ASSERT_TRUE(req.ok());
    auto* m = std::get_if<proto::SignalRequest::Message::UpdateDataSubscription>(&req->message);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->value.updates.size(), 1u);
    std::function<void(const Update&)> answer;
    {
      std::lock_guard lock(mu_);
      updates_.push_back(m->value.updates[0]);
      // The callback is copied under the lock and called after the lock is released. It may
      // therefore call back into the manager, or into this object, without deadlocking on mu_, and
      // answer_with can replace it meanwhile.
      answer = answer_;
    }
    cv_.notify_all();
    if (answer) answer(m->value.updates[0]);
  }
  void on_track_published(std::shared_ptr<RemoteDataTrack> track) override {
    std::unique_lock lock(mu_);
    // A closed gate blocks the calling thread here, before the track is recorded. The wait gives
    // up mu_, so the test can still read the recorded lists and open the gate.
    cv_.wait(lock, [&] { return !gate_closed_; });
    published_.push_back(std::move(track));
    cv_.notify_all();
  }
  void on_track_unpublished(DataTrackSid sid) override {
    std::lock_guard lock(mu_);
    unpublished_.push_back(sid.str());
    cv_.notify_all();
  }

  // Called on the forwarder for every update; it may call the manager.
  void answer_with(std::function<void(const Update&)> f) {
    std::lock_guard lock(mu_);
    answer_ = std::move(f);
  }
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }

  std::shared_ptr<RemoteDataTrack> wait_published(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return published_.size() >= n; })) return nullptr;
    return published_[n - 1];
  }
  std::optional<Update> wait_update(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLimit, [&] { return updates_.size() >= n; })) return std::nullopt;
    return updates_[n - 1];
  }
  bool wait_unpublished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return unpublished_.size() >= n; });
  }
  std::vector<Update> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::string> unpublished() {
    std::lock_guard lock(mu_);
    return unpublished_;
  }
  size_t published_count() {
    std::lock_guard lock(mu_);
    return published_.size();
  }
  // The SIDs announced and not unpublished since.
  std::set<std::string> live() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& t : published_) out.insert(t->info().sid.get().str());
    for (const auto& sid : unpublished_) out.erase(sid);
    return out;
  }

 private:
  std::mutex mu_;
  // Shared by the waits for updates, tracks, removals and the gate, each with its own predicate.
  // That is why notify_all is used: notify_one could wake a waiter whose condition hasn't changed
  // and leave the right one asleep.
  std::condition_variable cv_;
  std::vector<Update> updates_;
  std::vector<std::shared_ptr<RemoteDataTrack>> published_;
  std::vector<std::string> unpublished_;
  std::function<void(const Update&)> answer_;
  bool gate_closed_ = false;
};

proto::DataTrackInfo pinfo(uint32_t handle, std::string sid, std::string name, bool e2ee = false) {
  proto::DataTrackInfo i;
  i.pub_handle = handle;
  i.sid = std::move(sid);
  i.name = std::move(name);
  i.encryption = e2ee ? proto::Encryption_Type::Gcm : proto::Encryption_Type::None;
  return i;
}

using Participants = std::vector<std::pair<std::string, std::vector<proto::DataTrackInfo>>>;

std::vector<proto::ParticipantInfo> participants(const Participants& ps) {
  std::vector<proto::ParticipantInfo> out;
  for (const auto& [identity, tracks] : ps) {
    proto::ParticipantInfo p;
    p.identity = identity;
    // A participant with an empty track list still gets an entry. That differs from leaving the
    // participant out: the first takes its tracks away, the second leaves them alone.
    p.data_tracks = tracks;
    out.push_back(std::move(p));
  }
  return out;
}

Bytes join(const Participants& ps) {
  proto::JoinResponse j;
  j.other_participants = participants(ps);
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::Join{std::move(j)};
  return proto::encode(r);
}

Bytes participant_update(const Participants& ps) {
  proto::ParticipantUpdate u;
  u.participants = participants(ps);
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::Update{std::move(u)};
  return proto::encode(r);
}

// Builds the SFU's answer to subscribe updates, mapping a subscriber handle to a SID. These
// handles are chosen by the SFU per subscription and are separate from the publisher's own handle
// in DataTrackInfo, so a track published on 4 can be received on 9.
Bytes sub_handles(const std::map<uint32_t, std::string>& handles) {
  proto::DataTrackSubscriberHandles h;
  for (const auto& [handle, sid] : handles) h.sub_handles[handle] = proto::PublishedDataTrack{"", "", sid};
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::DataTrackSubscriberHandles{std::move(h)};
  return proto::encode(r);
}

// The packets of one frame as a publisher with `handle` sends them.
std::vector<Bytes> packets_of(uint16_t handle, const std::string& payload,
                              std::shared_ptr<EncryptionProvider> encryption = nullptr) {
  // The handle is dereferenced unchecked, so it must be a valid one; 0 is reserved and would fail
  // here. The sink accepts whatever it is given and drops it, because the packets used are those
  // packetize returns. Each call makes a new packetizer, so no state carries over between frames.
  Packetizer p(*TrackHandle::try_from_u32(handle), std::move(encryption),
               [](std::vector<Bytes>) -> Status<std::string> { return Unit{}; });
  auto r = p.packetize(DataTrackFrame{Bytes::copy_from(payload), std::nullopt});
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : std::vector<Bytes>{};
}

using SubscribeResult = Result<std::shared_ptr<DataTrackStream>, DataTrackSubscribeError>;

// The request is handed to the manager before this returns; the wait for its
// answer runs on a thread of its own.
std::future<SubscribeResult> start_subscribe(std::shared_ptr<RemoteDataTrack> track, uint32_t buffer_size = 16) {
  // subscribe is called on the caller's thread. The operation sits in a shared_ptr so that the
  // const call operator of the lambda can still move from it. The lambda also holds the track,
  // keeping it alive during the wait.
  auto op = std::make_shared<async::awaitable<SubscribeResult>>(track->subscribe(buffer_size));
  // A future from std::async blocks in its destructor until the work is done, so a test that drops
  // it early still waits for the subscribe to finish or time out.
  return std::async(std::launch::async, [track, op] { return block_on(async::core_runtime(), std::move(*op)); });
}

// The next frame's payload; "<end>" once the stream has ended, "<hang>" when
// nothing came.
std::string next_payload(DataTrackStream& stream) {
  // The result has two layers: the outer one fails when the timeout expires, and the inner
  // optional is empty when the stream has ended.
  auto r = block_on(async::core_runtime(), async::timeout(stream.next(), kLimit));
  if (!r.ok()) return "<hang>";
  if (!*r) return "<end>";
  return std::string((*r)->payload.begin(), (*r)->payload.end());
}

// Every frame that arrives until none has come for `quiet`.
std::vector<std::string> drain_payloads(DataTrackStream& stream, std::chrono::milliseconds quiet = 300ms) {
  std::vector<std::string> out;
  for (;;) {
    auto r = block_on(async::core_runtime(), async::timeout(stream.next(), quiet));
    if (!r.ok() || !*r) return out;
    out.emplace_back((*r)->payload.begin(), (*r)->payload.end());
  }
}

// Bytes the process holds on its heap now (freed memory that a sanitizer keeps
// in quarantine does not count).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Polls about once a millisecond. The condition is tested before the deadline, so one that already
// holds returns true without sleeping.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool has_log(const std::vector<LogEntry>& logs, log::Level level, std::string_view target, std::string_view text) {
  for (const auto& e : logs)
    if (e.level == level && e.target == target && e.message == text) return true;
  return false;
}

// Waits for a log record; every record read on the way is kept in `seen`.
bool wait_log(std::vector<LogEntry>& seen, log::Level level, std::string_view target, std::string_view text) {
  return wait_until([&] {
    // Taking the records empties the capture, so a record picked up while waiting for another
    // exists only in `seen`. Pass the same vector to successive waits, or a message that arrived
    // early will be missed.
    auto more = LogCapture::instance().take();
    seen.insert(seen.end(), more.begin(), more.end());
    return has_log(seen, level, target, text);
  });
}

constexpr std::string_view kManager = "zorvane_datatrack::remote::manager";

class RemoteManagerTest : public ::testing::Test {
 protected:
  // Throws away what earlier tests logged, so that a matching record must come from the current
  // one.
  void SetUp() override { LogCapture::instance().take(); }

  void start(std::shared_ptr<DecryptionProvider> decryption = nullptr, RemoteManagerOptions options = {}) {
    manager = std::make_unique<RemoteDataTrackManager>(sfu, std::move(decryption), options);
  }
  // A track of "bob" announced in the join response.
  std::shared_ptr<RemoteDataTrack> announce(uint32_t handle = 1, const std::string& sid = "DTR_a", bool e2ee = false) {
    EXPECT_TRUE(manager->handle_sfu_join_response(join({{"bob", {pinfo(handle, sid, "chat", e2ee)}}})).ok());
    // Returns the first track this Sfu has ever recorded, so this helper is only right for the
    // first announcement of a test. Later tracks need wait_published with their own count.
    return sfu->wait_published(1);
  }
  // Subscribes and has the SFU answer with `handle`.
  std::shared_ptr<DataTrackStream> subscribed(const std::shared_ptr<RemoteDataTrack>& track, uint32_t handle,
                                              size_t update_n) {
    // The order matters: the request goes out, its update is awaited, and only then is the handle
    // delivered, so the answer meets a pending subscription. update_n is the running count of
    // updates in the test; after one subscribe and one unsubscribe, the next subscribe is number
    // 3.
    auto f = start_subscribe(track);
    auto u = sfu->wait_update(update_n);
    EXPECT_TRUE(u && u->subscribe);
    EXPECT_TRUE(manager->handle_subscriber_handles(sub_handles({{handle, track->info().sid.get().str()}})).ok());
    auto r = f.get();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }
  void send(uint16_t handle, const std::string& payload) {
    for (auto& p : packets_of(handle, payload)) manager->handle_packet_received(std::move(p));
  }

  // Declared before the manager so that it is destroyed after it, members being destroyed in
  // reverse order.
  std::shared_ptr<Sfu> sfu = std::make_shared<Sfu>();
  std::unique_ptr<RemoteDataTrackManager> manager;
};

// ---- publications ---------------------------------------------------------------

TEST_F(RemoteManagerTest, JoinResponseAnnouncesTheTracksOfOtherParticipants) {
  start();
  auto track = announce(3, "DTR_a");
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->info().sid.get().str(), "DTR_a");
  EXPECT_EQ(track->info().name, "chat");
  EXPECT_EQ(track->info().handle.value(), 3);
  EXPECT_EQ(track->publisher_identity(), "bob");
  EXPECT_TRUE(track->is_published());
}

TEST_F(RemoteManagerTest, ParticipantUpdatesPublishAndUnpublishPerListedPublisher) {
  start();
  // Bob and carol both use publisher handle 1, so a track has to be identified by publisher and
  // handle together, not by the handle alone.
  ASSERT_TRUE(manager
                  ->handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_b1", "x"), pinfo(2, "DTR_b2", "y")}},
                                                   {"carol", {pinfo(1, "DTR_c1", "z")}}}))
                  .ok());
  // Must be one of bob's tracks, since it is expected to be unpublished below while carol's stays.
  // The test relies on bob's tracks being announced first.
  auto b1 = sfu->wait_published(1);
  ASSERT_NE(sfu->wait_published(3), nullptr);
  // The local participant's own tracks never appear; bob lists no tracks any
  // more; carol is not in the update and keeps hers.
  ASSERT_TRUE(
      manager
          ->handle_sfu_participant_update(participant_update({{"me", {pinfo(1, "DTR_m1", "mine")}}, {"bob", {}}}), "me")
          .ok());
  ASSERT_TRUE(sfu->wait_unpublished(2));
  auto gone = sfu->unpublished();
  // The two removals may be reported in either order, so they are sorted before the comparison.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"DTR_b1", "DTR_b2"}));
  EXPECT_FALSE(b1->is_published());
  block_on(async::core_runtime(), b1->wait_for_unpublish());  // returns at once once unpublished
  // A later update for carol alone shows that nothing else happened.
  ASSERT_TRUE(manager->handle_sfu_participant_update(participant_update({{"carol", {}}}), "me").ok());
  ASSERT_TRUE(sfu->wait_unpublished(3));
  EXPECT_EQ(sfu->unpublished().back(), "DTR_c1");
  // Bob's two tracks and carol's one make three; announcing the local DTR_m1 would have made four.
  EXPECT_EQ(sfu->published_count(), 3u);
}

TEST_F(RemoteManagerTest, ReassignedSidKeepsTheTrackAndItsSubscription) {
  start();
  auto track = announce(4, "DTR_old");
  auto stream = subscribed(track, 9, 1);
  ASSERT_NE(stream, nullptr);
  // Publisher handle 4, the name and the encryption are unchanged and only the SID differs, which
  // is what makes this a reassignment and not a new track.
  ASSERT_TRUE(
      manager->handle_sfu_participant_update(participant_update({{"bob", {pinfo(4, "DTR_new", "chat")}}}), "").ok());
  auto u = sfu->wait_update(2);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->track_sid, "DTR_new");
  EXPECT_TRUE(u->subscribe);
  EXPECT_EQ(track->info().sid.get().str(), "DTR_new");
  // No new subscriber handles were delivered after the reassignment, so this frame arrives only if
  // the route from handle 9 to the existing stream was kept.
  send(9, "still here");
  EXPECT_EQ(next_payload(*stream), "still here");
  EXPECT_TRUE(sfu->unpublished().empty());
  EXPECT_EQ(sfu->published_count(), 1u);
  EXPECT_TRUE(
      has_log(LogCapture::instance().take(), log::Level::Debug, kManager, "SID reassigned: DTR_old -> DTR_new"));
}

TEST_F(RemoteManagerTest, ChangedInfoUnderTheSameHandleIsANewPublication) {
  start();
  auto old = announce(4, "DTR_old");
  // Compared with the reassignment test, the name changes along with the SID. Handle 4 alone is
  // not enough to carry the old track over, so DTR_old is removed and DTR_new is announced as a
  // separate object.
  ASSERT_TRUE(
      manager->handle_sfu_participant_update(participant_update({{"bob", {pinfo(4, "DTR_new", "renamed")}}}), "").ok());
  auto fresh = sfu->wait_published(2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->info().name, "renamed");
  ASSERT_TRUE(sfu->wait_unpublished(1));
  EXPECT_EQ(sfu->unpublished(), std::vector<std::string>{"DTR_old"});
  EXPECT_FALSE(old->is_published());
  std::vector<LogEntry> logs;
  EXPECT_TRUE(wait_log(logs, log::Level::Warn, kManager, "Info mismatch for DTR_old, treating as new publication"));
}

// Runs a table of bad inputs against one manager, so each refusal must also leave it usable for
// the next case and for the good join at the end.
TEST(RemoteManagerResponses, UnusableResponsesAreRefusedAndNothingIsSent) {
  using Kind = HandleSignalResponseError::Kind;
  auto sfu = std::make_shared<Sfu>();
  RemoteDataTrackManager manager(sfu, nullptr);
  struct Case {
    const char* name;
    std::function<Status<HandleSignalResponseError>()> call;
    Kind kind;
    // The exact message expected; for Kind::Decode it is left empty, because only the prefix of
    // that message is checked.
    std::string text;
  };
  const Bytes update = participant_update({});
  const Case cases[] = {
      {"join given an update", [&] { return manager.handle_sfu_join_response(update); }, Kind::UnsupportedType,
       "Unsupported response type in this context"},
      {"no message", [&] { return manager.handle_sfu_join_response(Bytes{}); }, Kind::EmptyMessage,
       "Response container has no message"},
      {"not protobuf", [&] { return manager.handle_subscriber_handles(unhex("ff ff ff")); }, Kind::Decode, ""},
      {"update given a join", [&] { return manager.handle_sfu_participant_update(join({}), "me"); },
       Kind::UnsupportedType, "Unsupported response type in this context"},
      {"bad SID in one of the tracks",
       [&] {
         // The valid track comes first, so a call that applied entries as it read them would
         // already have accepted DTR_ok by the time it reached TR_x.
         return manager.handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_ok", "a"), pinfo(2, "TR_x", "b")}}}));
       },
       Kind::Internal, "Invalid data track SID"},
      {"reserved handle in a track",
       [&] {
         return manager.handle_sfu_join_response(join({{"bob", {pinfo(0, "DTR_z", "a")}}}));
       },
       Kind::Internal, "0x0 is reserved"},
      {"reserved subscriber handle",
       [&] {
         return manager.handle_subscriber_handles(sub_handles({{0, "DTR_a"}}));
       },
       Kind::Internal, "0x0 is reserved"},
      {"subscriber handle with a bad SID",
       [&] {
         // Again the good entry precedes the bad one; the map orders them by handle.
         return manager.handle_subscriber_handles(sub_handles({{1, "DTR_a"}, {2, "nope"}}));
       },
       Kind::Internal, "Invalid data track SID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == Kind::Decode) {
      EXPECT_TRUE(r.error().display().starts_with("Response decoding failed: "));
    } else {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
  // A whole call fails: the valid first track of the bad join was not announced.
  ASSERT_TRUE(manager.handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_ok", "a")}}})).ok());
  auto first = sfu->wait_published(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->info().sid.get().str(), "DTR_ok");
}

// ---- subscriptions --------------------------------------------------------------

TEST_F(RemoteManagerTest, SubscribersWaitingTogetherShareOneUpdateAndGetEveryFrame) {
  start();
  auto track = announce(1, "DTR_a");
  auto first = start_subscribe(track, 4);
  // Waiting for the update ensures that the first request has opened the subscription before the
  // second joins it. The buffer size is then the first caller's 4, enough for the three frames
  // sent below before anything is read; with 1 they might not all be kept.
  ASSERT_TRUE(sfu->wait_update(1));
  auto second = start_subscribe(track, 1);  // its buffer size is not used
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{7, "DTR_a"}})).ok());
  auto s1 = first.get();
  auto s2 = second.get();
  ASSERT_TRUE(s1.ok());
  ASSERT_TRUE(s2.ok());
  // The second subscriber was served by the update already sent, and both were answered by the
  // single handle message.
  EXPECT_EQ(sfu->updates().size(), 1u);
  for (const char* p : {"one", "two", "three"}) send(7, p);
  for (const char* p : {"one", "two", "three"}) {
    EXPECT_EQ(next_payload(**s1), p);
    EXPECT_EQ(next_payload(**s2), p);
  }
}

TEST_F(RemoteManagerTest, ReleasingEveryStreamUnsubscribesAndALaterSubscribeStartsOver) {
  start();
  auto track = announce(1, "DTR_a");
  auto a = subscribed(track, 7, 1);
  ASSERT_NE(a, nullptr);
  // This is the last reference to the only stream, so dropping it is what triggers the
  // unsubscribe.
  a.reset();
  auto u = sfu->wait_update(2);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->track_sid, "DTR_a");
  EXPECT_FALSE(u->subscribe);
  // Packets for the released handle are now unrouted.
  std::vector<LogEntry> logs;
  // Sent only after the unsubscribe update has been seen; before that, handle 7 could still be
  // routed and no warning would appear.
  send(7, "late");
  EXPECT_TRUE(wait_log(logs, log::Level::Warn, kManager, "Unknown subscriber handle 7"));
  // Number 3 because the first subscribe and the unsubscribe were updates 1 and 2. The new handle
  // 8 shows that the second subscription doesn't depend on the old route.
  auto b = subscribed(track, 8, 3);
  ASSERT_NE(b, nullptr);
  send(8, "again");
  EXPECT_EQ(next_payload(*b), "again");
}

TEST_F(RemoteManagerTest, SubscribeFailures) {
  // The short timeout lets the first case fail after about 50 ms. The same track object is then
  // used for all three failures, since it stays usable after its publication, and even the
  // manager, has gone.
  start(nullptr, RemoteManagerOptions{.subscribe_timeout = 50ms});
  auto track = announce(1, "DTR_a");
  // No handle from the SFU.
  auto timed_out = start_subscribe(track).get();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind, DataTrackSubscribeError::Kind::Timeout);
  // The track goes: it is unknown from then on.
  ASSERT_TRUE(manager->handle_sfu_participant_update(participant_update({{"bob", {}}}), "").ok());
  ASSERT_TRUE(sfu->wait_unpublished(1));
  auto unknown = start_subscribe(track).get();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), DataTrackSubscribeError::internal("Cannot subscribe to unknown track"));
  // The manager goes.
  manager.reset();
  // The track outlives the manager and reports Disconnected instead of waiting for an answer that
  // can't come.
  auto gone = start_subscribe(track).get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, DataTrackSubscribeError::Kind::Disconnected);
}

TEST_F(RemoteManagerTest, UnpublishOrShutdownWhileWaitingDisconnects) {
  start();
  auto a = announce(1, "DTR_a");
  auto waiting = start_subscribe(a);
  ASSERT_TRUE(sfu->wait_update(1));
  // Bob's new list holds handle 2 but not handle 1, so this one update both removes DTR_a, which
  // ends the pending subscribe, and announces DTR_b for the second half.
  ASSERT_TRUE(manager->handle_sfu_participant_update(participant_update({{"bob", {pinfo(2, "DTR_b", "b")}}}), "").ok());
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataTrackSubscribeError::Kind::Disconnected);

  auto b = sfu->wait_published(2);
  ASSERT_NE(b, nullptr);
  auto pending = start_subscribe(b);
  // Makes sure the request is pending when the manager goes. Without this wait the test might only
  // cover a subscribe made after shutdown, which SubscribeFailures already does.
  ASSERT_TRUE(sfu->wait_update(2));
  manager.reset();
  auto s = pending.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, DataTrackSubscribeError::Kind::Disconnected);
}

TEST_F(RemoteManagerTest, ShutdownEndsEveryStreamAndUnpublishesEveryTrack) {
  start();
  auto track = announce(1, "DTR_a");
  auto stream = subscribed(track, 7, 1);
  ASSERT_NE(stream, nullptr);
  manager.reset();
  // Read after the manager is gone: the stream must report its end rather than leave the reader
  // waiting until kLimit.
  EXPECT_EQ(next_payload(*stream), "<end>");
  EXPECT_FALSE(track->is_published());
}

TEST_F(RemoteManagerTest, ResendRepeatsEveryPendingAndActiveSubscription) {
  start();
  ASSERT_TRUE(manager
                  ->handle_sfu_join_response(
                      join({{"bob", {pinfo(1, "DTR_a", "a"), pinfo(2, "DTR_b", "b"), pinfo(3, "DTR_c", "c")}}}))
                  .ok());
  auto a = sfu->wait_published(1);
  auto b = sfu->wait_published(2);
  ASSERT_NE(sfu->wait_published(3), nullptr);
  auto active = subscribed(a, 5, 1);
  auto pending = start_subscribe(b);
  ASSERT_TRUE(sfu->wait_update(2));
  manager->resend_subscription_updates();
  // Two updates came from the two subscribes and two more from the resend, making four. DTR_c was
  // never subscribed to, so it must not add another.
  ASSERT_TRUE(sfu->wait_update(4));
  auto u = sfu->updates();
  EXPECT_EQ(u[2].track_sid, "DTR_a");
  EXPECT_EQ(u[3].track_sid, "DTR_b");
  EXPECT_TRUE(u[2].subscribe && u[3].subscribe);
  // Nobody answers DTR_b, so shutdown is used to resolve its pending request; otherwise the future
  // would block until the subscribe timeout.
  manager.reset();
  EXPECT_FALSE(pending.get().ok());
}

TEST_F(RemoteManagerTest, PacketsThatCannotBeRoutedAreLogged) {
  start();
  auto a = announce(1, "DTR_a");
  std::vector<LogEntry> logs;
  manager->handle_packet_received(unhex("00"));
  // The expected text is built by deserializing the same byte here, so the test checks that the
  // error is passed on without fixing its wording.
  EXPECT_TRUE(wait_log(logs, log::Level::Error, kManager,
                       "Failed to deserialize packet: " + deserialize(unhex("00")).error().display()));
  send(5, "x");
  EXPECT_TRUE(wait_log(logs, log::Level::Warn, kManager, "Unknown subscriber handle 5"));
}

TEST_F(RemoteManagerTest, ZeroOptionsAreTakenAsOneWithTheirWarnings) {
  start();
  auto track = announce(1, "DTR_a");
  // Set before there is a subscription, so it has to be remembered and applied when one starts.
  // The zero buffer size in the next step is handled separately and has its own warning.
  track->set_pipeline_options(0);
  auto f = start_subscribe(track, 0);
  ASSERT_TRUE(sfu->wait_update(1));
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{7, "DTR_a"}})).ok());
  auto s = f.get();
  ASSERT_TRUE(s.ok());
  send(7, "first");
  EXPECT_EQ(next_payload(**s), "first");
  std::vector<LogEntry> logs;
  EXPECT_TRUE(
      wait_log(logs, log::Level::Warn, "zorvane_datatrack::remote", "Zero is not a valid buffer size, using one"));
  // This warning may have been logged before the other one; it is still found, because `logs`
  // keeps everything the first wait read.
  EXPECT_TRUE(wait_log(logs, log::Level::Warn, "zorvane_datatrack::remote",
                       "Zero is not a valid value for max_partial_frames, using one"));
}

// Two frames whose packets interleave complete only when the depacketizer may
// hold two partial frames; the option applies to the running subscription.
TEST_F(RemoteManagerTest, PipelineOptionsApplyToTheRunningSubscription) {
  start();
  auto track = announce(1, "DTR_a");
  auto stream = subscribed(track, 7, 1);
  ASSERT_NE(stream, nullptr);
  Packetizer p(*TrackHandle::try_from_u32(7), nullptr,
               [](std::vector<Bytes>) -> Status<std::string> { return Unit{}; });
  // Sends the first packet of frame 1, then all of frame 2, then the rest of frame 1. With room
  // for one partial frame, starting frame 2 would push out frame 1. With room for two, frame 2
  // completes first and frame 1 after it.
  auto interleaved = [&](const std::string& tag) {
    auto f1 = p.packetize(DataTrackFrame{Bytes::copy_from(tag + std::string(40000, '1')), std::nullopt});
    auto f2 = p.packetize(DataTrackFrame{Bytes::copy_from(tag + std::string(40000, '2')), std::nullopt});
    ASSERT_TRUE(f1.ok() && f2.ok());
    // The interleaving needs a frame of several packets; if 40000 bytes ever fitted into one,
    // frame 1 would be complete before frame 2 began.
    ASSERT_GT(f1->size(), 1u);
    manager->handle_packet_received((*f1)[0]);
    for (auto& b : *f2) manager->handle_packet_received(b);
    for (size_t i = 1; i < f1->size(); ++i) manager->handle_packet_received((*f1)[i]);
  };
  // Set after the subscription is running, so the frames below only both arrive if the change
  // reaches the existing depacketizer.
  track->set_pipeline_options(2);
  interleaved("x");
  // Only the tag and the frame's digit are compared: "x2" is the start of the second frame, which
  // finishes first.
  EXPECT_EQ(next_payload(*stream).substr(0, 2), "x2");
  EXPECT_EQ(next_payload(*stream).substr(0, 2), "x1");
}

TEST_F(RemoteManagerTest, AFailedDecryptionCostsOneFrame) {
  auto decryption = std::make_shared<FakeDecryption>();
  decryption->fail_iv = 0x10;  // the first frame's IV
  start(decryption);
  auto track = announce(1, "DTR_a", true);
  auto stream = subscribed(track, 7, 1);
  ASSERT_NE(stream, nullptr);
  auto encryption = std::make_shared<FakeEncryption>();
  Packetizer p(*TrackHandle::try_from_u32(7), encryption,
               [](std::vector<Bytes>) -> Status<std::string> { return Unit{}; });
  for (const char* payload : {"lost", "kept"}) {
    auto packets = p.packetize(DataTrackFrame{Bytes::copy_from(std::string(payload)), std::nullopt});
    ASSERT_TRUE(packets.ok());
    for (auto& b : *packets) manager->handle_packet_received(b);
  }
  // The first payload read is the second one sent: the failed frame is skipped without ending the
  // stream or showing up in it.
  EXPECT_EQ(next_payload(*stream), "kept");
  // Checked after "kept" has arrived, when both decryptions have run. The sender shows that the
  // provider is given the publisher's identity.
  EXPECT_EQ(decryption->calls.size(), 2u);
  EXPECT_EQ(decryption->calls[0].sender, "bob");
}

// ---- handles that trade places ----------------------------------------------------

TEST_F(RemoteManagerTest, HandlesThatTradePlacesKeepBothTracks) {
  start();
  ASSERT_TRUE(
      manager->handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_a", "a"), pinfo(2, "DTR_b", "b")}}})).ok());
  auto a = sfu->wait_published(1);
  auto b = sfu->wait_published(2);
  ASSERT_NE(b, nullptr);
  // Sorts the pair by SID, so that the handles and expected payloads below belong to the right
  // track whichever was announced first.
  if (a->info().sid.get().str() != "DTR_a") std::swap(a, b);
  auto sa = subscribed(a, 5, 1);
  auto sb = subscribed(b, 7, 2);
  ASSERT_TRUE(sa && sb);
  // After a reconnect: A on 7 and B on 5.
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{5, "DTR_b"}, {7, "DTR_a"}})).ok());
  send(5, "for b");
  send(7, "for a");
  EXPECT_EQ(next_payload(*sb), "for b");
  EXPECT_EQ(next_payload(*sa), "for a");
}

// After the SFU moves a subscription to another handle, packets on the new handle
// reach its stream and packets on the old one are not delivered.
TEST_F(RemoteManagerTest, AMovedSubscriptionTakesPacketsOnlyOnItsNewHandle) {
  start();
  auto track = announce(1, "DTR_a");
  auto stream = subscribed(track, 5, 1);
  ASSERT_TRUE(stream);
  send(5, "before");
  EXPECT_EQ(next_payload(*stream), "before");
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{9, "DTR_a"}})).ok());
  send(5, "old handle");
  send(9, "new handle");
  // Inputs are taken in order: a frame on the old handle would come first.
  EXPECT_EQ(next_payload(*stream), "new handle");
  std::vector<LogEntry> seen;
  EXPECT_TRUE(wait_log(seen, log::Level::Warn, kManager, "Unknown subscriber handle 5"));
}

// Packets are routed by the handles that were current when they were handed in:
// the SFU swaps the handles of two tracks while packets of both are queued on
// either side of the swap, and no frame reaches the other track's stream.
TEST_F(RemoteManagerTest, HandleSwapWithPacketsInFlightNeverCrossesTracks) {
  start();
  std::vector<proto::DataTrackInfo> tracks{pinfo(1, "DTR_a", "a"), pinfo(2, "DTR_b", "b")};
  ASSERT_TRUE(manager->handle_sfu_join_response(join({{"bob", tracks}})).ok());
  auto a = sfu->wait_published(1);
  auto b = sfu->wait_published(2);
  ASSERT_NE(b, nullptr);
  if (a->info().sid.get().str() != "DTR_a") std::swap(a, b);
  auto fa = start_subscribe(a, 1024);
  ASSERT_TRUE(sfu->wait_update(1));
  auto fb = start_subscribe(b, 1024);
  ASSERT_TRUE(sfu->wait_update(2));
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{5, "DTR_a"}, {7, "DTR_b"}})).ok());
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // The forwarder blocks on the next announcement; an update announcing more
  // tracks than the output channel holds keeps the manager busy while the
  // packets and the swap queue up behind it.
  sfu->close_gate();
  std::vector<proto::DataTrackInfo> many = tracks;
  for (uint32_t h = 3; h < 3 + RemoteDataTrackManager::kChannelCapacity + 8; ++h)
    many.push_back(pinfo(h, "DTR_t" + std::to_string(h), "t"));
  ASSERT_TRUE(manager->handle_sfu_participant_update(participant_update({{"bob", many}}), "").ok());
  for (int i = 0; i < 200; ++i) {
    send(5, "a" + std::to_string(i));
    send(7, "b" + std::to_string(i));
  }
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{5, "DTR_b"}, {7, "DTR_a"}})).ok());
  for (int i = 200; i < 250; ++i) {
    send(7, "a" + std::to_string(i));
    send(5, "b" + std::to_string(i));
  }
  sfu->open_gate();
  for (auto& [stream, own] : {std::pair{*ra, 'a'}, std::pair{*rb, 'b'}}) {
    auto got = drain_payloads(*stream);
    EXPECT_FALSE(got.empty()) << own;
    for (const auto& p : got) EXPECT_EQ(p[0], own) << "track " << own << " got " << p;
  }
}

// With the delegate stalled, a flood of participant updates (each replacing the
// publisher's 50 tracks) and of subscriber-handle maps costs the queue only what
// they describe, and the outcome is exactly what the last of each says.
TEST_F(RemoteManagerTest, AFloodOfSfuStateWhileTheDelegateStallsStaysSmallAndEndsAsTheLastSays) {
  start();
  ASSERT_TRUE(manager->handle_sfu_join_response(join({{"sam", {pinfo(1, "DTR_s", "s")}}})).ok());
  auto s = sfu->wait_published(1);
  ASSERT_NE(s, nullptr);
  auto pending = start_subscribe(s);
  ASSERT_TRUE(sfu->wait_update(1));
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{100, "DTR_s"}})).ok());
  auto stream = pending.get();
  ASSERT_TRUE(stream.ok());

  constexpr int kUpdates = 20000, kTracks = 50, kHandles = 50;
  auto update = [](int k) {
    std::vector<proto::DataTrackInfo> tracks;
    for (int j = 0; j < kTracks; ++j)  // a new name under each handle: a new publication each time
      tracks.push_back(pinfo(j + 1, "DTR_" + std::to_string(k) + "_" + std::to_string(j), "t" + std::to_string(k)));
    return participant_update({{"bob", tracks}});
  };
  sfu->close_gate();
  const size_t before = heap_in_use();
  for (int k = 0; k < kUpdates; ++k) ASSERT_TRUE(manager->handle_sfu_participant_update(update(k), "").ok());
  for (int k = 0; k < kUpdates; ++k)
    ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{1 + k % kHandles, "DTR_s"}})).ok());
  const size_t after = heap_in_use();
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "grew by " << (after - before) / 1024 << " KiB";
  sfu->open_gate();

  std::set<std::string> expected{"DTR_s"};
  for (int j = 0; j < kTracks; ++j) expected.insert("DTR_" + std::to_string(kUpdates - 1) + "_" + std::to_string(j));
  EXPECT_TRUE(wait_until([&] { return sfu->live() == expected; }));
  const uint16_t last = static_cast<uint16_t>(1 + (kUpdates - 1) % kHandles);
  const uint16_t earlier = static_cast<uint16_t>(1 + (kUpdates - 2) % kHandles);
  send(earlier, "stale");
  send(last, "current");
  EXPECT_EQ(next_payload(**stream), "current");
}

// ---- races ------------------------------------------------------------------------

// A subscribe answered while the subscription's last stream was just released
// gets a stream that lives; the subscription is kept or started over, never lost.
TEST_F(RemoteManagerTest, SubscribeRacingAnUnsubscribeNeverGetsAnEndedStream) {
  start();
  auto track = announce(1, "DTR_a");
  RemoteDataTrackManager* m = manager.get();
  std::atomic<uint32_t> next_handle{10};
  // Answers subscribes at once from within the delegate call and ignores unsubscribes. next_handle
  // is never changed in this test, so each fresh subscription is given handle 10 again. The
  // callback refers to that local variable, which is why it is removed before the test body ends.
  sfu->answer_with([m, &next_handle](const Update& u) {
    if (u.subscribe) (void)m->handle_subscriber_handles(sub_handles({{next_handle.load(), u.track_sid}}));
  });
  for (int i = 0; i < 100; ++i) {
    auto first = start_subscribe(track).get();
    ASSERT_TRUE(first.ok()) << i;
    auto stream = std::move(*first);
    // Even rounds release just before the request, so the request usually reaches
    // the manager before the task's unsubscribe; odd rounds race them freely.
    std::thread release;
    if (i % 2 == 0) {
      stream.reset();
    } else {
      release = std::thread([&] { stream.reset(); });
    }
    auto second = start_subscribe(track).get();
    // The thread uses `stream` by reference, so it must finish before the round ends. Joining
    // comes before the ASSERT because an early return with a joinable thread would terminate the
    // process.
    if (release.joinable()) release.join();
    ASSERT_TRUE(second.ok()) << i;
    const std::string payload = "frame " + std::to_string(i);
    // Every packet goes out on the current handle; re-sent until the stream has it,
    // since the SFU's answer to a fresh subscription may still be on its way.
    std::string got;
    for (int k = 0; k < 5 && got != payload; ++k) {
      send(static_cast<uint16_t>(next_handle.load()), payload);
      auto r = block_on(async::core_runtime(), async::timeout((*second)->next(), 200ms));
      // A timeout only means that the packet wasn't routed yet, so it is sent again, up to five
      // times. An ended stream is different: it is the failure this test looks for.
      if (!r.ok()) continue;
      ASSERT_TRUE(r->has_value()) << "the stream ended at once, iteration " << i;
      got.assign((**r).payload.begin(), (**r).payload.end());
    }
    EXPECT_EQ(got, payload) << i;
  }
  sfu->answer_with(nullptr);
  // A subscription kept for a returning subscriber still unsubscribes once its
  // last stream goes.
  EXPECT_TRUE(wait_until([&] {
    auto u = sfu->updates();
    return !u.empty() && !u.back().subscribe;
  }));
}

// Shutdown is never lost: the manager goes while its packet input is full and
// packets keep coming from another thread.
TEST(RemoteManagerShutdown, UnderTrafficEndsEveryStream) {
  for (int i = 0; i < 20; ++i) {
    auto sfu = std::make_shared<Sfu>();
    auto manager = std::make_unique<RemoteDataTrackManager>(sfu, nullptr);
    ASSERT_TRUE(manager->handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_a", "chat")}}})).ok());
    auto track = sfu->wait_published(1);
    auto f = start_subscribe(track);
    ASSERT_TRUE(sfu->wait_update(1));
    ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{7, "DTR_a"}})).ok());
    auto stream = f.get();
    ASSERT_TRUE(stream.ok());
    std::atomic<bool> stop{false};
    auto packets = packets_of(7, std::string(200, 'x'));
    std::mutex mu;  // the manager's object is released under it
    std::thread flood([&] {
      while (!stop) {
        // The lock is held for a batch of 64 packets, so the manager can't be destroyed during a
        // call. Between batches the main thread can take it, and the null check then ends the
        // loop.
        std::lock_guard lock(mu);
        if (!manager) break;
        for (int k = 0; k < 64; ++k) manager->handle_packet_received(packets[0]);
      }
    });
    // Varies the moment of shutdown from 0 to 4 ms, so over the 20 rounds the manager goes at
    // different stages of the flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    {
      std::lock_guard lock(mu);
      manager.reset();
    }
    stop = true;
    flood.join();
    std::string last;
    // Frames already buffered may come out before the end, so they are read past. The stream was
    // opened with the default buffer of 16, and 64 reads leave ample room to reach "<end>".
    for (int k = 0; k < 64 && last != "<end>" && last != "<hang>"; ++k) last = next_payload(**stream);
    EXPECT_EQ(last, "<end>") << i;
    EXPECT_FALSE(track->is_published());
  }
}

// Two tracks trade handles again and again while two threads hand in packets on
// the handles current at the time, readers time out and retry, and the manager is
// released in the middle of it: no frame ever reaches the other track's stream,
// and every stream ends.
TEST(RemoteManagerStress, HandleSwapsRacePacketsReadersAndTheRelease) {
  for (int round = 0; round < 6; ++round) {
    auto sfu = std::make_shared<Sfu>();
    auto manager = std::make_unique<RemoteDataTrackManager>(sfu, nullptr);
    ASSERT_TRUE(
        manager->handle_sfu_join_response(join({{"bob", {pinfo(1, "DTR_a", "a"), pinfo(2, "DTR_b", "b")}}})).ok());
    ASSERT_NE(sfu->wait_published(2), nullptr);
    std::shared_ptr<RemoteDataTrack> tracks[2] = {sfu->wait_published(1), sfu->wait_published(2)};
    if (tracks[0]->info().sid.get().str() != "DTR_a") std::swap(tracks[0], tracks[1]);
    auto fa = start_subscribe(tracks[0], 256);
    ASSERT_TRUE(sfu->wait_update(1));
    auto fb = start_subscribe(tracks[1], 256);
    ASSERT_TRUE(sfu->wait_update(2));
    ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{5, "DTR_a"}, {7, "DTR_b"}})).ok());
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_TRUE(ra.ok() && rb.ok());

    std::mutex mu;  // orders the hand-ins with the swaps; the manager is released under it
    bool a_on_5 = true;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1500 && !stop; ++i) {
          const bool for_a = (i + t) % 2 == 0;
          std::lock_guard lock(mu);
          if (!manager) return;
          const uint16_t handle = (for_a == a_on_5) ? 5 : 7;
          for (auto& p : packets_of(handle, std::string(1, for_a ? 'a' : 'b') + std::to_string(i)))
            manager->handle_packet_received(std::move(p));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200 && !stop; ++i) {
        std::lock_guard lock(mu);
        if (!manager) return;
        a_on_5 = !a_on_5;
        auto swap = a_on_5 ? sub_handles({{5, "DTR_a"}, {7, "DTR_b"}}) : sub_handles({{5, "DTR_b"}, {7, "DTR_a"}});
        ASSERT_TRUE(manager->handle_subscriber_handles(swap).ok());
      }
    });
    std::atomic<int> crossed{0}, read{0};
    auto reader = [&](std::shared_ptr<DataTrackStream> stream, char own) {
      const auto deadline = std::chrono::steady_clock::now() + kLimit;
      for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "stream " << own << " never ended";
          return;
        }
        auto r = block_on(async::core_runtime(), async::timeout(stream->next(), 5ms));
        if (!r.ok()) continue;  // timed out: try again
        if (!*r) return;        // the stream ended
        ++read;
        if ((*r)->payload.empty() || (*r)->payload[0] != static_cast<uint8_t>(own)) ++crossed;
      }
    };
    threads.emplace_back(reader, *ra, 'a');
    threads.emplace_back(reader, *rb, 'b');
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 10 * round));
    {
      std::lock_guard lock(mu);
      manager.reset();
    }
    stop = true;
    for (auto& t : threads) t.join();  // the readers return only once their streams end
    EXPECT_EQ(crossed.load(), 0) << round;
    EXPECT_FALSE(tracks[0]->is_published());
  }
}

// Control inputs are never crowded out: subscriber handles and a participant
// update handed in while the packet input is full still take effect.
TEST_F(RemoteManagerTest, ControlInputsTakeEffectWhileThePacketInputIsFull) {
  start();
  auto a = announce(1, "DTR_a");
  auto waiting = start_subscribe(a);
  ASSERT_TRUE(sfu->wait_update(1));
  // The forwarder blocks on the next announcement; an update announcing more
  // tracks than the output channel holds then keeps the manager busy.
  sfu->close_gate();
  // The subscribed track stays in the list with unchanged info; leaving it out would unpublish it
  // and end the waiting subscribe.
  std::vector<proto::DataTrackInfo> many{pinfo(1, "DTR_a", "chat")};
  // Handles run from 2 to kChannelCapacity + 9, which gives kChannelCapacity + 8 new tracks, more
  // than the output channel can take while the gate is closed.
  for (uint32_t h = 2; h < 2 + RemoteDataTrackManager::kChannelCapacity + 8; ++h)
    many.push_back(pinfo(h, "DTR_t" + std::to_string(h), "t"));
  ASSERT_TRUE(manager->handle_sfu_participant_update(participant_update({{"bob", many}}), "").ok());
  auto junk = packets_of(99, "junk");
  // Nothing is subscribed on handle 99, so these packets only take up room. Sending twice the
  // capacity fills the input whatever its size.
  for (size_t k = 0; k < 2 * RemoteDataTrackManager::kChannelCapacity; ++k) manager->handle_packet_received(junk[0]);
  ASSERT_TRUE(manager->handle_subscriber_handles(sub_handles({{7, "DTR_a"}})).ok());
  // Both control inputs are handed in before the gate opens, so they have to survive the full
  // packet input. This one lists only DTR_a again, so each of the other tracks must go:
  // many.size() - 1 removals.
  ASSERT_TRUE(
      manager->handle_sfu_participant_update(participant_update({{"bob", {pinfo(1, "DTR_a", "chat")}}}), "").ok());
  // Must come before the waits below, since the forwarder is stuck until the gate opens and can't
  // report any removal.
  sfu->open_gate();
  auto stream = waiting.get();
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  ASSERT_TRUE(sfu->wait_unpublished(many.size() - 1));
  // Packets may still be dropped while the junk drains: offer until one is in.
  std::string got;
  // Up to 50 tries of 200 ms each, about 10 seconds in all, the same order as kLimit.
  for (int k = 0; k < 50 && got != "through"; ++k) {
    send(7, "through");
    auto r = block_on(async::core_runtime(), async::timeout((*stream)->next(), 200ms));
    if (r.ok() && *r) got.assign((**r).payload.begin(), (**r).payload.end());
  }
  EXPECT_EQ(got, "through");
}

}  // namespace
}  // namespace zv::test
