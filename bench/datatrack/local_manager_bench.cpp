// Frames through the local manager (try_push to the delegate's on_packets_available,
// a no-op C++ host), beside the packetizer alone on the same frames, and the
// push-to-delivery latency beside an Asio post round trip to the core runtime.
// At most 16 frames are in flight (the track's frame queue), so a paced run
// refuses nothing and drops nothing; both counts are reported. A full window is
// refilled once half of it has been delivered. The latency is read with one frame
// in flight, so that it holds no queueing. "ctxsw/op" is per iteration: a frame
// pushed, a frame packetized, a post round trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "async/runtime.h"
#include "common/context_switches.h"
#include "datatrack/local/manager.h"
#include "datatrack/packetizer.h"
#include "protocol/messages.h"

namespace zv::datatrack {
namespace {

using Clock = std::chrono::steady_clock;

Bytes frame_payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return Bytes::from_vector(std::move(v));
}

// Confirms every publication at once and counts the delivered frames.
class Host final : public LocalManagerDelegate {
 public:
  LocalDataTrackManager* manager = nullptr;

  void on_signal_request(Bytes request) override {
    auto req = proto::decode<proto::SignalRequest>(request);
    if (!req.ok()) return;
    if (auto* p = std::get_if<proto::SignalRequest::Message::PublishDataTrackRequest>(&req->message)) {
      proto::DataTrackInfo info;
      info.pub_handle = p->value.pub_handle;
      info.sid = "DTR_bench";
      info.name = p->value.name;
      proto::SignalResponse r;
      r.message = proto::SignalResponse::Message::PublishDataTrackResponse{proto::PublishDataTrackResponse{info}};
      (void)manager->handle_sfu_publish_response(proto::encode(r));
    }
  }

  void on_packets_available(std::vector<Bytes> packets) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    if (delivered < pushed_at.size()) latencies.push_back(now - pushed_at[delivered]);
    ++delivered;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> pushed_at;  // per accepted frame, in order
  std::vector<Clock::duration> latencies;
  size_t delivered = 0;
};

double percentile_us(std::vector<Clock::duration> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return std::chrono::duration<double, std::micro>(v[i]).count();
}

std::shared_ptr<LocalDataTrack> publish(LocalDataTrackManager& manager) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<LocalDataTrack> track;
  auto op = manager.publish_track(PublishOptions{"bench"});
  boost::asio::co_spawn(async::core_runtime().executor(), std::move(op),
                        [&](std::exception_ptr, Result<std::shared_ptr<LocalDataTrack>, PublishError> r) {
                          std::lock_guard lock(mu);
                          if (r.ok()) track = std::move(*r);
                          done = true;
                          cv.notify_all();
                        });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return track;
}

void BM_ManagerPushToDelivery(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t window = static_cast<size_t>(state.range(1));
  const Bytes payload = frame_payload(size);
  auto host = std::make_shared<Host>();
  auto manager = std::make_unique<LocalDataTrackManager>(host, nullptr);
  host->manager = manager.get();
  auto track = publish(*manager);
  if (!track) {
    state.SkipWithError("publish failed");
    return;
  }
  int64_t refused = 0;
  size_t accepted = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    {
      std::unique_lock lock(host->mu);
      if (accepted - host->delivered >= window)
        host->cv.wait(lock, [&] { return accepted - host->delivered <= window / 2; });
      host->pushed_at.push_back(Clock::now());
    }
    if (track->try_push({payload, std::nullopt}).ok()) {
      ++accepted;
    } else {
      ++refused;
      std::lock_guard lock(host->mu);
      host->pushed_at.pop_back();
    }
  }
  switches.report(state);
  size_t delivered;
  {
    std::unique_lock lock(host->mu);
    host->cv.wait_for(lock, std::chrono::seconds(5), [&] { return host->delivered >= accepted; });
    delivered = host->delivered;
  }
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.SetBytesProcessed(static_cast<int64_t>(delivered * size));
  state.counters["queue_full"] = static_cast<double>(refused);
  state.counters["output_drops"] = static_cast<double>(accepted - delivered);
  {
    std::lock_guard lock(host->mu);
    state.counters["p50_us"] = percentile_us(host->latencies, 0.50);
    state.counters["p99_us"] = percentile_us(host->latencies, 0.99);
  }
  track.reset();
  manager.reset();
}

void BM_PacketizerAlone(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes payload = frame_payload(size);
  Packetizer pk(*TrackHandle::try_from_u32(1), nullptr, [](std::vector<Bytes> batch) -> Status<std::string> {
    benchmark::DoNotOptimize(batch.data());
    return Unit{};
  });
  zv::bench::ContextSwitches switches;
  for (auto _ : state) pk.process_frame({payload, std::nullopt});
  switches.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// One hop to a core worker and back to the waiting thread: the least a delivery
// costs (the manager makes two hops: the track's task, then the forwarder).
void BM_AsioPostRoundTrip(benchmark::State& state) {
  auto ex = async::core_runtime().executor();
  std::vector<Clock::duration> latencies;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    boost::asio::post(ex, [&] { done.store(true, std::memory_order_release); });
    while (!done.load(std::memory_order_acquire)) {
    }
    latencies.push_back(Clock::now() - start);
  }
  switches.report(state);
  state.counters["p50_us"] = percentile_us(latencies, 0.50);
  state.counters["p99_us"] = percentile_us(latencies, 0.99);
}

BENCHMARK(BM_ManagerPushToDelivery)->ArgsProduct({{1000, 1000000}, {16, 1}})->UseRealTime();
BENCHMARK(BM_PacketizerAlone)->Arg(1000)->Arg(1000000)->UseRealTime();
BENCHMARK(BM_AsioPostRoundTrip)->UseRealTime();

}  // namespace
}  // namespace zv::datatrack

BENCHMARK_MAIN();
