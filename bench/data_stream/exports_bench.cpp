// Data streams through the C interface, as a host drives them: `send_bytes` on an
// outgoing manager whose delivery delegate hands every packet straight to
// `handle_packet_received` of an incoming manager, then `read_all` on the reader
// that the incoming delegate was given. References, measured in the same iteration
// on the same bytes:
// - plain streams: memcpy of the payload ("speed_vs_memcpy" = memcpy's time / ours,
//   target >= 0.1);
// - compressed streams: a one-shot raw zlib deflate (level 6, as the sender) plus
//   inflate ("time_vs_zlib" = our time / zlib's, target <= 1.1);
// - 1 KB streams: one Asio post round trip into a one-thread io_context
//   ("us_per_stream" beside "post_round_trip_us").
// "ctxsw/op" is per stream sent and read (the reference in the same iteration
// included; the 1 KB case's post round trip adds its own hand-overs).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <zlib.h>

#include "common/context_switches.h"
#include "data_stream/stream_host.h"

namespace {

using namespace zv::test::streams;
using Clock = std::chrono::steady_clock;

constexpr int32_t kCapTrailer = 2, kCapDeflate = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Text-like bytes: deflate shrinks them about as much as it shrinks prose.
ByteList payload(size_t n) {
  ByteList b(n);
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>('a' + ((x >> 16) % 16));
  }
  return b;
}

// An outgoing manager whose deliveries feed an incoming manager.
struct Loop {
  Loop() : receiver(Receiver::make()), registry(Registry::make(2, {kCapTrailer, kCapDeflate})) {
    incoming = incoming_new(*receiver);
    const uint64_t in = incoming;
    sink = PacketSink::make(nullptr);
    sink->record = false;
    sink->forward_encoded = [in](std::span<const uint8_t> p) { handle_encoded_packet(in, p); };
    outgoing = outgoing_new(*sink, *registry);
  }
  ~Loop() {
    free_outgoing(outgoing);
    sink->wait_freed();
    free_incoming(incoming);
    receiver->wait_freed();
  }
  // One stream end to end; false if it did not arrive whole. The host is lean:
  // it writes each argument once into its buffer, forwards packets from the
  // delivered list in place, drives the futures on this thread and reads the
  // result in place.
  bool roundtrip(const ByteList& data, bool compress) {
    ByteOptions o;
    o.compress = compress;
    host::Status st;
    const uint64_t send = zorvane_ffi_fn_method_outgoingdatastreammanager_send_bytes(
        zorvane_ffi_fn_clone_outgoingdatastreammanager(outgoing, &st), host::bytes_buffer(data),
        host::to_buffer(encode(o)));
    if (host::finish_buffer(send).code != 0) return false;
    Opened opened = receiver->wait_opened(++streams);
    const uint64_t all = zorvane_ffi_fn_method_bytestreamreader_read_all(
        zorvane_ffi_fn_clone_bytestreamreader(opened.reader, &st));
    const int64_t length = finish_bytes_length(all);
    free_reader(opened.reader, false);
    return length == static_cast<int64_t>(data.size());
  }

  // Completes a future whose result is a bytes value and reads its announced
  // length in place: -1 on failure or when the buffer does not hold that many.
  static int64_t finish_bytes_length(uint64_t future) {
    int64_t length = -1;
    host::finish_future(
        future, ffi_zorvane_ffi_future_poll_buffer,
        [&length](uint64_t f, CallStatus* st, host::Outcome&) {
          ValueBuffer b = ffi_zorvane_ffi_future_complete_buffer(f, st);
          if (st->code != 0) return;
          if (b.len >= 4) {
            const uint32_t n = host::be32(b.data);
            if (b.len == 4 + uint64_t(n)) length = n;
          }
          host::release(b);
        },
        ffi_zorvane_ffi_future_free_buffer);
    return length;
  }

  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<PacketSink> sink;
  uint64_t incoming = 0, outgoing = 0;
  size_t streams = 0;
};

void BM_Plain(benchmark::State& state) {
  Loop loop;
  const ByteList data = payload(static_cast<size_t>(state.range(0)));
  auto copy = std::make_unique_for_overwrite<uint8_t[]>(data.size());
  double ours = 0, reference = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!loop.roundtrip(data, false)) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    std::memcpy(copy.get(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  switches.report(state);
  state.counters["speed_vs_memcpy"] = reference / ours;
  state.counters["MB/s"] = double(data.size()) * double(state.iterations()) / ours / 1e6;
}
BENCHMARK(BM_Plain)->ArgName("bytes")->Arg(1'000'000)->Arg(100'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compressed(benchmark::State& state) {
  Loop loop;
  const ByteList data = payload(static_cast<size_t>(state.range(0)));
  double ours = 0, reference = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!loop.roundtrip(data, true)) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    z_stream d{};
    deflateInit2(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> z(deflateBound(&d, data.size()));
    d.next_in = const_cast<Bytef*>(data.data());
    d.avail_in = static_cast<uInt>(data.size());
    d.next_out = z.data();
    d.avail_out = static_cast<uInt>(z.size());
    if (deflate(&d, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib deflate failed");
    z.resize(d.total_out);
    deflateEnd(&d);
    auto out = std::make_unique_for_overwrite<uint8_t[]>(data.size());
    z_stream i{};
    inflateInit2(&i, -15);
    i.next_in = z.data();
    i.avail_in = static_cast<uInt>(z.size());
    i.next_out = out.get();
    i.avail_out = static_cast<uInt>(data.size());
    if (inflate(&i, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib inflate failed");
    inflateEnd(&i);
    benchmark::DoNotOptimize(out.get());
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  switches.report(state);
  state.counters["time_vs_zlib"] = ours / reference;
  state.counters["MB/s"] = double(data.size()) * double(state.iterations()) / ours / 1e6;
}
BENCHMARK(BM_Compressed)->ArgName("bytes")->Arg(1'000'000)->Arg(100'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallStreams(benchmark::State& state) {
  Loop loop;
  const ByteList data = payload(1000);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::mutex mu;
  std::condition_variable cv;
  double ours = 0, reference = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!loop.roundtrip(data, false)) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    bool done = false;
    boost::asio::post(io, [&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  switches.report(state);
  work.reset();
  runner.join();
  const double n = double(state.iterations());
  state.counters["us_per_stream"] = ours / n * 1e6;
  state.counters["post_round_trip_us"] = reference / n * 1e6;
}
BENCHMARK(BM_SmallStreams)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
