// Frames through both data-track managers and the C interface: try_push on a local
// track, its packets taken from the host delegate and handed (under the
// subscriber's handle) to handle_packet_received of a remote manager, then
// DataTrackStream.next. Paced: a window of frames is pushed, delivered and read
// before the next (window 1: one frame in flight; 8: eight). A subscription's
// packet queue holds 16 packets, so the window bounds the loss an unpaced run
// would measure, and within a frame the host paces its packets (below). References on the same frames, timed in the same iteration:
// packetize + depacketize alone ("speed_vs_pipeline", target >= 0.5 at 1 MB) and
// memcpy ("speed_vs_memcpy"). "delivered_per_pushed" says what arrived. "ctxsw/op"
// is per iteration, a window of frames pushed and read (the references in the
// same iteration included).
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/context_switches.h"
#include "datatrack/depacketizer.h"
#include "datatrack/packetizer.h"
#include "datatrack/track_loop.h"

namespace {

using namespace zv::test;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ByteList frame_bytes(size_t n) {
  ByteList v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

// Packetizes and depacketizes `window` frames of `payload`; the frames rebuilt.
size_t pipeline_alone(const zv::Bytes& payload, int window) {
  using namespace zv::datatrack;
  std::vector<zv::Bytes> wire;
  Packetizer pk(*TrackHandle::try_from_u32(1), nullptr, [&](std::vector<zv::Bytes> batch) -> zv::Status<std::string> {
    for (auto& b : batch) wire.push_back(std::move(b));
    return zv::Unit{};
  });
  Depacketizer d;
  size_t frames = 0;
  for (int i = 0; i < window; ++i) {
    wire.clear();
    pk.process_frame({payload, std::nullopt});
    for (const zv::Bytes& b : wire) {
      auto p = deserialize(b);
      auto r = d.push(std::move(*p), 1);
      if (r.frame) {
        ++frames;
        benchmark::DoNotOptimize(r.frame->payload.data());
      }
    }
  }
  return frames;
}

// handle_packet_received offers each packet to a queue of 16 without waiting, and
// a 1 MB frame is 63 packets: the host gives the subscription a moment after every
// 12 packets (the only pacing a host without feedback can do).
void deliver_paced(Receiver& rx, const std::vector<ByteList>& packets) {
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && i % 12 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    handle_packet_received(rx.manager, forwarded(packets[i], 9));
  }
}

void BM_RemoteFrames(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  Sender tx(nullptr);
  Receiver rx(nullptr);
  const uint64_t track = rx.announce(tx.pub_handle, false);
  const uint64_t stream = rx.subscribed(track, 9, 1);
  const ByteList frame = frame_bytes(size);
  const zv::Bytes payload = zv::Bytes::copy_from(frame);
  auto copy = std::make_unique_for_overwrite<uint8_t[]>(size);

  double ours = 0, pipeline = 0, memcpy_time = 0;
  size_t pushed = 0, delivered = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < window; ++i) deliver_paced(rx, tx.push(frame));
    pushed += static_cast<size_t>(window);
    for (int i = 0; i < window; ++i) {
      auto got = try_next_frame(stream, std::chrono::milliseconds(500));
      if (!got || !*got) break;  // a lost frame: nothing more of this window comes
      ++delivered;
    }
    auto t1 = Clock::now();
    if (pipeline_alone(payload, window) != static_cast<size_t>(window)) state.SkipWithError("pipeline lost a frame");
    auto t2 = Clock::now();
    for (int i = 0; i < window; ++i) {
      std::memcpy(copy.get(), frame.data(), size);
      benchmark::DoNotOptimize(copy.get());
      benchmark::ClobberMemory();
    }
    auto t3 = Clock::now();
    ours += seconds(t1 - t0);
    pipeline += seconds(t2 - t1);
    memcpy_time += seconds(t3 - t2);
  }
  switches.report(state);
  free_stream(stream);
  const double bytes = double(size) * double(pushed);
  state.counters["MB/s"] = bytes / ours / 1e6;
  state.counters["speed_vs_pipeline"] = pipeline / ours;
  state.counters["speed_vs_memcpy"] = memcpy_time / ours;
  state.counters["delivered_per_pushed"] = double(delivered) / double(pushed);
}
// The local delegate keeps every batch it was given, so the runs are bounded.
BENCHMARK(BM_RemoteFrames)
    ->ArgNames({"bytes", "window"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 8})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RemoteFrames)
    ->ArgNames({"bytes", "window"})
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
