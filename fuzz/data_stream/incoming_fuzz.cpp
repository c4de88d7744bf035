// Feeds the incoming manager a sequence of packets cut from the input, under a
// small cap, then checks that every stream was closed exactly once after its
// open and that no reader got more than the cap.
//
// Input: records of an op byte then its fields. Low 3 bits of the op: 0 a raw
// packet (one-byte length, bytes), 1 a header, 2 a chunk, 3 a trailer, 4 an
// abort of one sender, 5 an abort of all; bits 3-4 the encryption type. Header
// fields: a flags byte (sender, id, text, compression, length, inline) and, when
// flagged, a one-byte total length and a content. Chunk: sender/id byte, index
// byte, flags byte, content. A content is a one-byte length and bytes; flagged
// ones are deflated first, or stand for that many KiB of zeros deflated.
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "async/block_on.h"
#include "async/runtime.h"
#include "base/deflate.h"
#include "data_stream/incoming/manager.h"
#include "protocol/messages.h"

using namespace zv;
using namespace zv::ds;

namespace {

constexpr uint64_t kCap = 64 * 1024;
constexpr const char* kMarker = "\x01end of input\x01";

class Delegate final : public IncomingDataStreamManagerDelegate {
 public:
  void on_byte_stream_opened(ByteStreamReader r, std::string identity) override {
    opened(r.id(), identity);
    std::lock_guard lock(mu);
    bytes.push_back(std::move(r));
  }
  void on_text_stream_opened(TextStreamReader r, std::string identity) override {
    opened(r.id(), identity);
    std::lock_guard lock(mu);
    texts.push_back(std::move(r));
  }
  void on_stream_closed(std::string id, std::string identity) override {
    std::lock_guard lock(mu);
    if (open[{identity, id}]-- != 1) std::abort();  // closed without an open, or twice
    if (identity == kMarker) marker_seen = true;
    cv.notify_all();
  }
  void opened(const std::string& id, const std::string& identity) {
    std::lock_guard lock(mu);
    if (open[{identity, id}]++ != 0) std::abort();  // opened twice without a close
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, int> open;
  std::vector<ByteStreamReader> bytes;
  std::vector<TextStreamReader> texts;
  bool marker_seen = false;
};

struct Cursor {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  Bytes take(size_t len) {
    len = std::min(len, n);
    Bytes b = Bytes::copy_from(std::span(p, len));
    p += len;
    n -= len;
    return b;
  }
  Bytes content(bool deflate, bool bomb) {
    const uint8_t len = byte();
    if (bomb) return Bytes::from_vector(*deflate_raw(std::vector<uint8_t>(size_t(len) * 1024), 9));
    Bytes raw = take(len);
    return deflate ? Bytes::from_vector(*deflate_raw(raw.span())) : raw;
  }
};

const char* kSenders[] = {"", "alice", "bob"};
const char* kIds[] = {"s0", "s1", "s2", ""};

template <class V>
Bytes packet(const std::string& sender, V v) {
  proto::DataPacket p;
  p.participant_identity = sender;
  p.value = std::move(v);
  return proto::encode(p);
}

template <class T>
T wait(async::awaitable<T> a) {
  return test::block_on(async::core_runtime(), std::move(a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = std::make_shared<Delegate>();
  {
    IncomingManager m(d, kCap);
    Cursor c{data, size};
    while (!c.empty()) {
      const uint8_t op = c.byte();
      const auto enc = static_cast<EncryptionType>((op >> 3) % 3);
      switch (op % 8) {
        case 0:
          m.handle_packet_received(c.take(c.byte()), enc);
          break;
        case 1: {
          const uint8_t f = c.byte();
          proto::Header h;
          h.stream_id = kIds[(f >> 2) % 4];
          if (f & 0x10) h.content_header = proto::Header::ContentHeader::TextHeader{};
          else if (!(f & 0x20) || (f & 0x40)) h.content_header = proto::Header::ContentHeader::ByteHeader{};
          const uint8_t g = c.byte();
          h.compression = static_cast<proto::Header_Compression>(g % 4 == 3 ? -1 : g % 4);
          if (g & 0x04) h.total_length = uint64_t(c.byte()) << ((g >> 3) % 16);
          if (g & 0x80) h.inline_content = c.content(g & 0x40, g % 4 == 1 && (g & 0x20));
          m.handle_packet_received(packet(kSenders[f % 3], proto::DataPacket::Value::Header{std::move(h)}), enc);
          break;
        }
        case 2: {
          const uint8_t f = c.byte();
          proto::Chunk ch;
          ch.stream_id = kIds[(f >> 2) % 4];
          ch.chunk_index = c.byte() % 8;
          const uint8_t g = c.byte();
          ch.content = c.content(g & 1, g & 2);
          m.handle_packet_received(packet(kSenders[f % 3], proto::DataPacket::Value::Chunk{std::move(ch)}), enc);
          break;
        }
        case 3: {
          const uint8_t f = c.byte();
          proto::Trailer t;
          t.stream_id = kIds[(f >> 2) % 4];
          if (f & 0x10) t.reason = "gone";
          if (f & 0x20) t.attributes["k"] = "v";
          m.handle_packet_received(packet(kSenders[f % 3], proto::DataPacket::Value::Trailer{std::move(t)}), enc);
          break;
        }
        case 4:
          m.abort_streams_from(kSenders[c.byte() % 3]);
          break;
        case 5:
          m.abort_all_streams();
          break;
        default:
          break;
      }
    }
    // End every stream, then wait until the delegate has heard of all of it: a
    // marker stream goes through the loop and the forwarder last.
    m.abort_all_streams();
    proto::Header marker;
    marker.stream_id = "marker";
    marker.content_header = proto::Header::ContentHeader::ByteHeader{};
    marker.inline_content = Bytes();
    m.handle_packet_received(packet(kMarker, proto::DataPacket::Value::Header{std::move(marker)}), EncryptionType::None);
    if (wait(m.open_stream_count()) != 0) std::abort();
    std::unique_lock lock(d->mu);
    d->cv.wait(lock, [&] { return d->marker_seen; });
  }
  for (const auto& [key, n] : d->open)
    if (n != 0) std::abort();
  // Every reader ends, and none holds more than the cap.
  for (auto& r : d->bytes) {
    auto all = wait(r.read_all());
    if (all.ok() && all->size() > kCap) std::abort();
  }
  for (auto& r : d->texts) {
    auto all = wait(r.read_all());
    if (all.ok() && all->size() > kCap) std::abort();
  }
  return 0;
}
