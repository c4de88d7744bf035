// handle_packet_received → read_all through the incoming manager, beside the
// references measured in the same iteration on the same bytes: memcpy of the
// chunks into one buffer (plain streams, read after delivery or from the
// moment each opens; counter "speed_vs_memcpy" = memcpy's time / ours, target
// >= 0.1) and a one-shot raw zlib inflate of the same compressed bytes into a
// buffer allocated once, uninitialised (compressed streams; counter
// "time_vs_zlib" = our time / zlib's, target <= 1.2), and the stream's inflater
// alone beside the same inflate. The last benchmark feeds a
// stream whose reader never reads and reports the growth of the resident set
// beside the bytes buffered ("rss_per_buffered_byte"). "ctxsw/op" is per iteration
// of each: every stream of the case delivered and read (the reference in the same
// iteration included: it runs on this thread and hands nothing over).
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
#include "async/task.h"
#include "base/deflate.h"
#include "common/context_switches.h"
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

// Starts each stream's read_all on the runtime as soon as its reader comes, as
// a host's reading task would, and counts the bytes that the reads return.
class ReadOnOpen final : public ds::IncomingDataStreamManagerDelegate {
 public:
  void on_byte_stream_opened(ds::ByteStreamReader r, std::string) override {
    async::spawn(async::core_runtime(), [this, r = std::move(r)]() mutable -> async::awaitable<void> {
      auto all = co_await r.read_all();
      std::lock_guard lock(mu_);
      ++done_;
      if (all.ok()) bytes_ += all->size();
      cv_.notify_all();
    });
  }
  void on_text_stream_opened(ds::TextStreamReader, std::string) override {}
  void on_stream_closed(std::string, std::string) override {}
  // Waits for `streams` reads and returns the bytes they returned.
  size_t wait_for(size_t streams) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == streams; });
    done_ = 0;
    return std::exchange(bytes_, 0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t done_ = 0, bytes_ = 0;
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

// `streams` plain streams of `per_stream` chunks each, as a sender interleaves
// them: every header, then each round of chunks, then every trailer.
struct PlainStreams {
  std::vector<Bytes> pieces;  // one stream's chunks
  std::vector<Bytes> packets;
  size_t streams;
  size_t bytes;  // of each stream
};
PlainStreams plain_streams(size_t streams, size_t per_stream) {
  PlainStreams p{cut(payload_bytes(kChunk * per_stream, false)), {}, streams, kChunk * per_stream};
  auto id = [](size_t s) { return "s" + std::to_string(s); };
  for (size_t s = 0; s < streams; ++s) p.packets.push_back(header(id(s), false));
  for (size_t i = 0; i < per_stream; ++i)
    for (size_t s = 0; s < streams; ++s) p.packets.push_back(chunk(id(s), i, p.pieces[i]));
  for (size_t s = 0; s < streams; ++s) p.packets.push_back(trailer(id(s)));
  return p;
}

// Times `receive` (feeds the packets to `m`; returns the bytes that the reads
// gave back) beside a memcpy of every stream's chunks into one buffer.
template <class Receive>
void beside_memcpy(benchmark::State& state, ds::IncomingManager& m, const PlainStreams& p, Receive receive) {
  std::vector<uint8_t> copy_out(p.bytes);
  double ours = 0, reference = 0;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (auto& packet : p.packets) m.handle_packet_received(packet, ds::EncryptionType::None);
    if (receive() != p.bytes * p.streams) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    for (size_t s = 0; s < p.streams; ++s) {
      size_t at = 0;
      for (const Bytes& piece : p.pieces) {
        std::memcpy(copy_out.data() + at, piece.data(), piece.size());
        at += piece.size();
      }
      benchmark::DoNotOptimize(copy_out.data());
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  switches.report(state);
  state.counters["speed_vs_memcpy"] = reference / ours;
  state.counters["MB/s"] = benchmark::Counter(double(p.bytes * p.streams) * state.iterations() / ours / 1e6);
}

// Plain, read after delivery: the readers are taken once every packet is in,
// and one coroutine reads every stream.
void BM_Plain(benchmark::State& state) {
  auto readers = std::make_shared<Readers>();
  ds::IncomingManager m(readers);
  const PlainStreams p = plain_streams(state.range(0), state.range(1));
  beside_memcpy(state, m, p, [&] {
    std::vector<ds::ByteStreamReader> open;
    for (size_t s = 0; s < p.streams; ++s) open.push_back(readers->take());
    return wait([](std::vector<ds::ByteStreamReader>& open) -> async::awaitable<size_t> {
      size_t bytes = 0;
      for (auto& r : open)
        if (auto all = co_await r.read_all(); all.ok()) bytes += all->size();
      co_return bytes;
    }(open));
  });
}
BENCHMARK(BM_Plain)->ArgNames({"streams", "chunks"})->Args({1, 64})->Args({1000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain, read on open: each stream's read_all starts when its reader comes.
void BM_PlainReadOnOpen(benchmark::State& state) {
  auto readers = std::make_shared<ReadOnOpen>();
  ds::IncomingManager m(readers);
  const PlainStreams p = plain_streams(state.range(0), state.range(1));
  beside_memcpy(state, m, p, [&] { return readers->wait_for(p.streams); });
}
BENCHMARK(BM_PlainReadOnOpen)->ArgNames({"streams", "chunks"})->Args({1, 64})->Args({1000, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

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
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (decode() != size) state.SkipWithError("stream lost data");
    auto t1 = Clock::now();
    if (!zlib_once(z, size)) state.SkipWithError("zlib failed");
    auto t2 = Clock::now();
    ours += seconds(t1 - t0);
    reference += seconds(t2 - t1);
  }
  switches.report(state);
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
  zv::bench::ContextSwitches switches;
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
  switches.report(state);
}
BENCHMARK(BM_UnreadBacklog)->ArgName("compressed")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
