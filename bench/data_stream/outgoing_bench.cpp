// send_bytes through the outgoing manager to a host whose on_packets_available
// completes at once and drops the packets, beside references measured in the same
// benchmark on the same bytes: memcpy (compression off), a one-shot raw zlib
// deflate at level 6 (compression on), and an Asio post round trip between two
// threads (small sends, where fixed costs dominate). Counters: "ratio" = our time
// per send / the reference's time; "GB/s" of payload; "us/send"; "ctxsw/op" per
// send (the references run after the timed loop and are not counted).
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <zlib.h>

#include "common/context_switches.h"
#include "data_stream/outgoing/manager.h"

namespace {

using namespace zv;
using Clock = std::chrono::steady_clock;

class DroppingHost final : public ds::OutgoingDataStreamManagerDelegate {
 public:
  boost::asio::awaitable<Status<ds::PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) override {
    benchmark::DoNotOptimize(packets.data());
    co_return Unit{};
  }
};

// One remote participant that supports the single packet and raw deflate.
class ModernRegistry final : public ds::RemoteParticipantRegistryDelegate {
 public:
  int32_t remote_client_protocol(std::string) override { return 2; }
  std::vector<ds::ClientCapability> remote_capabilities(std::string) override {
    return {ds::ClientCapability::CapPacketTrailer, ds::ClientCapability::CapCompressionDeflateRaw};
  }
  std::vector<std::string> remote_identities() override { return {"bob"}; }
};

// A fixed text corpus: words drawn by a fixed generator, so every run sends the same bytes.
Bytes text_corpus(size_t n) {
  static const char* words[] = {"the ",    "stream ",  "of ",    "packets ", "arrives ", "in ",     "order ",
                                "and ",    "each ",    "chunk ", "carries ", "fifteen ", "thousand ", "bytes ",
                                "until ",  "trailer ", "ends ",  "it, ",     "while ",  "readers ", "wait. "};
  std::string s;
  s.reserve(n + 16);
  std::mt19937_64 g(42);
  while (s.size() < n) s += words[g() % (sizeof(words) / sizeof(words[0]))];
  s.resize(n);
  return Bytes::copy_from(std::string_view(s));
}

Bytes random_payload(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 g(7);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = g();
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return Bytes::from_vector(std::move(v));
}

// Polls one send on the calling thread, as a host's poll does.
struct Poller {
  boost::asio::io_context io;
  template <class T>
  void run(boost::asio::awaitable<T> a) {
    bool ok = false;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T r) { ok = !e && r.ok(); });
    io.restart();
    io.run();
    if (!ok) throw std::runtime_error("send failed");
  }
};

std::vector<uint8_t> zlib_raw_deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double time_per_run(int runs, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return seconds(Clock::now() - t0) / runs;
}

// args: payload bytes, 0 text / 1 random, 0 compression off / 1 on.
void BM_SendBytes(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool random = state.range(1) != 0;
  const bool compress = state.range(2) != 0;
  const Bytes payload = random ? random_payload(n) : text_corpus(n);
  ds::OutgoingManager manager(std::make_shared<DroppingHost>(), std::make_shared<ModernRegistry>());
  Poller poller;
  ds::SendByteOptions options;
  options.compress = compress;
  double ours = 0;
  int runs = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    poller.run(manager.send_bytes(payload, options));
    ours += seconds(Clock::now() - t0);
    ++runs;
  }
  switches.report(state);
  ours /= runs;
  double reference;
  if (compress) {
    reference = time_per_run(runs, [&] { benchmark::DoNotOptimize(zlib_raw_deflate(payload).data()); });
  } else {
    std::vector<uint8_t> dst(n);
    reference = time_per_run(std::max(runs, 5), [&] {
      std::memcpy(dst.data(), payload.data(), n);
      benchmark::ClobberMemory();
    });
  }
  state.counters["ratio"] = ours / reference;
  state.counters["GB/s"] = static_cast<double>(n) / ours / 1e9;
  state.counters["ref_GB/s"] = static_cast<double>(n) / reference / 1e9;
  state.SetLabel(std::string(random ? "random" : "text") + (compress ? ", vs zlib level 6" : ", vs memcpy"));
}
BENCHMARK(BM_SendBytes)
    ->ArgNames({"bytes", "random", "compress"})
    ->ArgsProduct({{1 << 20}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SendBytes)
    ->ArgNames({"bytes", "random", "compress"})
    ->ArgsProduct({{100 << 20}, {0, 1}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double asio_post_round_trip(int runs) {
  boost::asio::io_context other;
  auto work = boost::asio::make_work_guard(other);
  std::thread worker([&] { other.run(); });
  Poller poller;
  double t = time_per_run(runs, [&] {
    auto hop = [&]() -> boost::asio::awaitable<Status<Unit>> {
      co_await boost::asio::post(other, boost::asio::use_awaitable);
      co_await boost::asio::post(poller.io, boost::asio::use_awaitable);
      co_return Unit{};
    };
    poller.run(hop());
  });
  work.reset();
  worker.join();
  return t;
}

// Small sends: fixed costs (registry, framing, the hop to the forwarder and back).
void BM_SendSmall(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Bytes payload = random_payload(n);
  ds::OutgoingManager manager(std::make_shared<DroppingHost>(), std::make_shared<ModernRegistry>());
  Poller poller;
  double ours = 0;
  int runs = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    poller.run(manager.send_bytes(payload, {}));
    ours += seconds(Clock::now() - t0);
    ++runs;
  }
  switches.report(state);
  ours /= runs;
  const double reference = asio_post_round_trip(std::max(runs, 1000));
  state.counters["us/send"] = ours * 1e6;
  state.counters["ref_us"] = reference * 1e6;
  state.counters["ratio"] = ours / reference;
  state.SetLabel("vs Asio post round trip");
}
BENCHMARK(BM_SendSmall)->ArgName("bytes")->Arg(100)->Arg(15000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
