// The local manager's input in process: the SFU's answers are taken whatever
// else fills the manager's input while the host is slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/task.h"
#include "datatrack/local/manager.h"
#include "protocol/messages.h"

namespace zv::test {
namespace {

using namespace ::zv::datatrack;
using namespace std::chrono_literals;
using TrackResult = Result<std::shared_ptr<LocalDataTrack>, PublishError>;

// Records every signal request; while the gate is closed, each call waits for it
// to open, as a host whose signalling thread is busy.
class SlowHost : public LocalManagerDelegate {
 public:
  void on_signal_request(Bytes request) override {
    auto req = proto::decode<proto::SignalRequest>(request);
    ASSERT_TRUE(req.ok());
    std::unique_lock lock(mu_);
    requests_.push_back(std::move(*req));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate_closed_; });
  }
  void on_packets_available(std::vector<Bytes>) override {}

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
  bool wait_requests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
  }
  // Whether an unpublish request for `handle` has arrived, waiting for it at most `limit`.
  bool wait_unpublish(uint32_t handle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& r : requests_) {
        auto* u = std::get_if<proto::SignalRequest::Message::UnpublishDataTrackRequest>(&r.message);
        if (u && u->value.pub_handle == handle) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::SignalRequest> requests_;
  bool gate_closed_ = false;
};

Bytes confirmation(uint32_t handle, const std::string& sid, const std::string& name) {
  proto::DataTrackInfo info;
  info.pub_handle = handle;
  info.sid = sid;
  info.name = name;
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::PublishDataTrackResponse{proto::PublishDataTrackResponse{info}};
  return proto::encode(r);
}

async::awaitable<TrackResult> counting_refusals(async::awaitable<TrackResult> op,
                                                std::shared_ptr<std::atomic<int>> refused) {
  auto r = co_await std::move(op);
  if (!r.ok() && r.error().kind == PublishError::Kind::Disconnected) ++*refused;
  co_return r;
}

TrackResult join(async::JoinHandle<TrackResult>& h) {
  auto r = block_on(async::core_runtime(), h.join());
  if (!r.ok()) return Err(PublishError::internal("task failed"));
  return std::move(*r);
}

// The host is slow while other publications fill the manager's output and then
// its input: the SFU's answer about track "a" still arrives. For a first
// publication that completes the publish (no ghost track at the SFU); for a
// republish it swaps the SID and the track takes frames again.
TEST(LocalManagerInputs, AnSfuAnswerIsTakenWhileTheInputIsFull) {
  for (const bool republish : {false, true}) {
    SCOPED_TRACE(republish ? "republish" : "first publication");
    auto host = std::make_shared<SlowHost>();
    auto manager = std::make_unique<LocalDataTrackManager>(host, nullptr);
    auto& rt = async::core_runtime();
    std::optional<async::JoinHandle<TrackResult>> first;
    std::shared_ptr<LocalDataTrack> track;
    if (republish) {
      auto h = async::spawn(rt, manager->publish_track({.name = "a"}));
      ASSERT_TRUE(host->wait_requests(1));
      ASSERT_TRUE(manager->handle_sfu_publish_response(confirmation(1, "DTR_a", "a")).ok());
      auto r = join(h);
      ASSERT_TRUE(r.ok()) << r.error().display();
      track = *r;
      host->close_gate();
      manager->republish_tracks();
    } else {
      host->close_gate();
      first = async::spawn(rt, manager->publish_track({.name = "a"}));
    }
    ASSERT_TRUE(host->wait_requests(republish ? 2 : 1));  // the host now sits on this request

    // Publish until the input is full while the manager waits for room in its
    // output: a batch handed in then is refused whole.
    auto refused = std::make_shared<std::atomic<int>>(0);
    std::vector<async::JoinHandle<TrackResult>> others;
    auto publish_more = [&](size_t n) {
      for (size_t i = 0; i < n; ++i)
        others.push_back(async::spawn(
            rt, counting_refusals(manager->publish_track({.name = "o" + std::to_string(others.size())}), refused)));
    };
    auto wait_refused = [&](int n, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (refused->load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return refused->load() >= n;
    };
    publish_more(2 * LocalDataTrackManager::kChannelCapacity);
    bool full = false;
    for (int round = 0; round < 40 && !full; ++round) {
      std::this_thread::sleep_for(20ms);
      const int before = refused->load();
      publish_more(64);
      full = wait_refused(before + 64, 200ms);
    }
    ASSERT_TRUE(full) << "the manager never stalled with a full input";

    ASSERT_TRUE(manager->handle_sfu_publish_response(confirmation(1, republish ? "DTR_a2" : "DTR_a", "a")).ok());
    host->open_gate();
    if (republish) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (track->info().sid.get().str() != "DTR_a2" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      EXPECT_EQ(track->info().sid.get().str(), "DTR_a2");
      EXPECT_TRUE(track->try_push(DataTrackFrame{Bytes::copy_from(std::string("x")), std::nullopt}).ok());
    } else {
      auto r = join(*first);
      ASSERT_TRUE(r.ok()) << r.error().display();
      track = *r;
      EXPECT_EQ(track->info().sid.get().str(), "DTR_a");
      EXPECT_FALSE(host->wait_unpublish(1, 100ms));  // the manager keeps the track it confirmed
    }
    // Released, the track is unpublished at the SFU too.
    track.reset();
    EXPECT_TRUE(host->wait_unpublish(1, 10000ms));
    manager.reset();
    for (auto& h : others) (void)join(h);
  }
}

}  // namespace
}  // namespace zv::test
