// handle_packet_received → read_all through the incoming manager, beside the
// references measured in the same iteration on the same bytes: memcpy of the
// chunks into one buffer (plain streams; counter "speed_vs_memcpy" = memcpy's
// time / ours, target >= 0.1) and a one-shot raw zlib inflate of the same
// compressed bytes into a buffer allocated once, uninitialised (compressed
// streams; counter "time_vs_zlib" = our time / zlib's, target <= 1.2), and the
// stream's inflater alone beside the same inflate. The last benchmark feeds a
// stream whose reader never reads and reports the growth of the resident set
// beside the bytes buffered ("rss_per_buffered_byte").
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include "async/block_on.h"
#include "async/runtime.h"
#include "base/deflate.h"
#include "data_stream/incoming/inflater.h"
#include "data_stream/incoming/manager.h"
#include "protocol/messages.h"

namespace {

using namespace zv;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 15000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
T wait(async::awaitable<T> a) {
  return test::block_on(async::core_runtime(), std::move(a));
}

// Hands the opened readers to the benchmark.
class Readers final : public ds::IncomingDataStreamManagerDelegate {
 public:
  void on_byte_stream_opened(ds::ByteStreamReader r, std::string) override {
    std::lock_guard lock(mu_);
    readers_.push_back(std::move(r));
    cv_.notify_all();
  }
  void on_text_stream_opened(ds::TextStreamReader, std::string) override {}
  void on_stream_closed(std::string, std::string) override {}
  ds::ByteStreamReader take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !readers_.empty(); });
    ds::ByteStreamReader r = std::move(readers_.front());
    readers_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ds::ByteStreamReader> readers_;
};

template <class V>
Bytes encode(const std::string& sender, V v) {
  proto::DataPacket p;
  p.participant_identity = sender;
  p.value = std::move(v);
  return proto::encode(p);
}
Bytes header(const std::string& id, bool compressed) {
  proto::Header h;
  h.stream_id = id;
  h.content_header = proto::Header::ContentHeader::ByteHeader{};
  if (compressed) h.compression = proto::Header_Compression::RawDeflate;
  return encode("alice", proto::DataPacket::Value::Header{std::move(h)});
}
Bytes chunk(const std::string& id, uint64_t index, Bytes content) {
  proto::Chunk c;
  c.stream_id = id;
  c.chunk_index = index;
  c.content = std::move(content);
  return encode("alice", proto::DataPacket::Value::Chunk{std::move(c)});
}
Bytes trailer(const std::string& id) {
  proto::Trailer t;
  t.stream_id = id;
  return encode("alice", proto::DataPacket::Value::Trailer{std::move(t)});
}

std::vector<uint8_t> payload_bytes(size_t n, bool compressible) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  static const char* words[] = {"stream ", "packet ", "chunk ", "header ", "room ", "data ", "channel "};
  size_t i = 0;
  while (i < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (!compressible) {
      v[i++] = static_cast<uint8_t>(x);
      continue;
    }
    for (const char* w = words[x % 7]; *w && i < n; ++w) v[i++] = static_cast<uint8_t>(*w);
  }
  return v;
}

std::vector<Bytes> cut(const std::vector<uint8_t>& v) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < v.size(); at += kChunk)
    out.push_back(Bytes::copy_from(std::span(v).subspan(at, std::min(kChunk, v.size() - at))));
  return out;
}

// Plain: `streams` streams of `per_stream` chunks each, chunks interleaved.
void BM_Plain(benchmark::State& state) {
  const size_t streams = state.range(0), per_stream = state.range(1);
  auto readers = std::make_shared<Readers>();
  ds::IncomingManager m(readers);
  const std::vector<uint8_t> body = payload_bytes(kChunk * per_stream, false);
  const std::vector<Bytes> pieces = cut(body);
  std::vector<Bytes> headers, trailers;
  std::vector<std::vector<Bytes>> chunks(per_stream);
  for (size_t s = 0; s < streams; ++s) {
    const std::string id = "s" + std::to_string(s);
    headers.push_back(header(id, false));
    trailers.push_back(trailer(id));
    for (size_t i = 0; i < per_stream; ++i) chunks[i].push_back(chunk(id, i, pieces[i]));
  }
  std::vector<uint8_t> copy_out(body.size());
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (auto& h : headers) m.handle_packet_received(h, ds::EncryptionType::None);
    for (auto& round : chunks)
      for (auto& c : round) m.handle_packet_received(c, ds::EncryptionType::None);
    for (auto& t : trailers) m.handle_packet_received(t, ds::EncryptionType::None);
    std::vector<ds::ByteStreamReader> open;
    for (size_t s = 0; s < streams; ++s) open.push_back(readers->take());
    // One coroutine reads every stream, as a host's reading task would.
    const bool whole = wait([](std::vector<ds::ByteStreamReader>& open, size_t size) -> async::awaitable<bool> {
      bool ok = true;
      for (auto& r : open) {
        auto all = co_await r.read_all();
        ok = ok && all.ok() && all->size() == size;
      }
      co_return ok;
    }(open, body.size()));
    if (!whole) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    for (size_t s = 0; s < streams; ++s) {
      size_t at = 0;
      for (const Bytes& p : pieces) {
        std::memcpy(copy_out.data() + at, p.data(), p.size());
        at += p.size();
      }
      benchmark::DoNotOptimize(copy_out.data());
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  state.counters["speed_vs_memcpy"] = reference / ours;
  state.counters["MB/s"] = benchmark::Counter(double(body.size() * streams) * state.iterations() / ours / 1e6);
}
BENCHMARK(BM_Plain)->ArgNames({"streams", "chunks"})->Args({1, 64})->Args({1000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one raw inflate call into a buffer allocated once, uninitialised.
bool zlib_once(const std::vector<uint8_t>& z, size_t size) {
  auto out = std::make_unique_for_overwrite<uint8_t[]>(size);
  z_stream zs{};
  inflateInit2(&zs, -15);
  zs.next_in = const_cast<Bytef*>(z.data());
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = out.get();
  zs.avail_out = static_cast<uInt>(size);
  const bool ok = inflate(&zs, Z_FINISH) == Z_STREAM_END;
  inflateEnd(&zs);
  benchmark::DoNotOptimize(out.get());
  return ok;
}

// Times `decode` (our path over the compressed bytes; returns how many bytes
// it produced) beside the one-shot inflate of the same bytes, in each iteration.
template <class Decode>
void beside_zlib(benchmark::State& state, const std::vector<uint8_t>& z, size_t size, Decode decode) {
  double ours = 0, reference = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (decode() != size) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    if (!zlib_once(z, size)) state.SkipWithError("zlib failed");
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  state.counters["time_vs_zlib"] = ours / reference;
  state.counters["MB/s"] = benchmark::Counter(double(size) * state.iterations() / ours / 1e6);
}

// Compressed: one stream whose deflate output is cut into 15,000-byte chunks.
void BM_Compressed(benchmark::State& state) {
  auto readers = std::make_shared<Readers>();
  ds::IncomingManager m(readers);
  const std::vector<uint8_t> body = payload_bytes(state.range(0), true);
  const std::vector<uint8_t> z = *deflate_raw(body, 6);
  const std::vector<Bytes> pieces = cut(z);
  std::vector<Bytes> packets{header("z", true)};
  for (size_t i = 0; i < pieces.size(); ++i) packets.push_back(chunk("z", i, pieces[i]));
  packets.push_back(trailer("z"));
  beside_zlib(state, z, body.size(), [&]() -> size_t {
    for (auto& p : packets) m.handle_packet_received(p, ds::EncryptionType::None);
    auto all = wait(readers->take().read_all());
    return all.ok() ? all->size() : 0;
  });
}
BENCHMARK(BM_Compressed)->ArgName("bytes")->Arg(4'000'000)->Arg(32'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stream's inflater alone on this thread, over the same chunks: what
// decoding in INFLATE_STEP_SIZE steps costs beside one call.
void BM_InflaterAlone(benchmark::State& state) {
  const std::vector<uint8_t> body = payload_bytes(state.range(0), true);
  const std::vector<uint8_t> z = *deflate_raw(body, 6);
  const std::vector<Bytes> pieces = cut(z);
  beside_zlib(state, z, body.size(), [&]() -> size_t {
    ds::StreamInflater inflater(5'000'000'000, 5'000'000'000, false);
    std::vector<Bytes> out;
    for (const Bytes& p : pieces)
      if (!inflater.write(p.span(), out).ok()) return 0;
    return join_bytes(out).size();
  });
}
BENCHMARK(BM_InflaterAlone)->ArgName("bytes")->Arg(4'000'000)->Arg(32'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A reader that never reads: what the buffered chunks cost in resident memory.
void BM_UnreadBacklog(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const size_t total = 64'000'000;
  const std::vector<uint8_t> body = payload_bytes(total, compressed);
  const std::vector<Bytes> pieces = cut(compressed ? *deflate_raw(body, 6) : body);
  for (auto _ : state) {
    auto readers = std::make_shared<Readers>();
    ds::IncomingManager m(readers);
    const size_t before = rss_bytes();  // the packets count: their bytes are what the reader holds
    std::vector<Bytes> packets{header("u", compressed)};
    for (size_t i = 0; i < pieces.size(); ++i) packets.push_back(chunk("u", i, pieces[i]));
    for (auto& p : packets) m.handle_packet_received(p, ds::EncryptionType::None);
    packets.clear();
    auto reader = readers->take();
    (void)wait(m.open_stream_count());  // every chunk taken by the loop
    while (wait(reader.next_progress())->bytes_processed < total) {
    }
    const size_t after = rss_bytes();
    state.counters["buffered_MB"] = total / 1e6;
    state.counters["rss_growth_MB"] = (after - before) / 1e6;
    state.counters["rss_per_buffered_byte"] = double(after - before) / total;
    reader.close();
  }
}
BENCHMARK(BM_UnreadBacklog)->ArgName("compressed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
