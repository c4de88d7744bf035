/*
 * Converts data-track packets between DataTrackPacket and their wire bytes. On the way out,
 * header_len fixes the header size from the extensions that are set, write_header fills exactly
 * that many bytes, and serialize_into and serialize put the payload behind it. On the way in,
 * deserialize checks each length before it reads, rebuilds the fields and hands the payload out as
 * a slice. The size calculation and the writer round the extension block with the same formula, so
 * the two have to change together. Nothing is remembered between calls.
 */
#include "datatrack/packet.h"

#include <cassert>
#include <cstring>

#include <fmt/format.h>

namespace zv::datatrack {
namespace {

constexpr size_t kBaseHeader = 12;
constexpr uint8_t kExtensionFlag = 0x04;
constexpr uint8_t kExtE2ee = 1;
constexpr uint8_t kExtUserTimestamp = 2;
// One key index byte plus the IV. write_header copies iv.size() bytes, so the length is right only
// while the IV is 12 bytes long.
constexpr uint8_t kE2eeLen = 13;
constexpr uint8_t kUserTimestampLen = 8;

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  // The top bytes are widened to uint32_t before the shift; as a plain int, 0x80 shifted left by
  // 24 would not fit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

// Extension entry bytes (id, length and data) of a packet.
inline size_t extension_bytes(bool e2ee, bool user_ts) {
  return (e2ee ? 2 + kE2eeLen : 0) + (user_ts ? 2 + kUserTimestampLen : 0);
}

// Start sets bit 4 and Final sets bit 3. Single is both, 0x10 | 0x08 = 0x18, and Inter is neither.
// marker_from_bits has to stay the inverse of this.
inline uint8_t marker_bits(FrameMarker m) {
  switch (m) {
    case FrameMarker::Start: return 0x10;
    case FrameMarker::Inter: return 0x00;
    case FrameMarker::Final: return 0x08;
    case FrameMarker::Single: return 0x18;
  }
  return 0;
}

inline FrameMarker marker_from_bits(uint8_t flags) {
  switch ((flags >> 3) & 0x03) {
    case 0b10: return FrameMarker::Start;
    case 0b01: return FrameMarker::Final;
    case 0b11: return FrameMarker::Single;
    default: return FrameMarker::Inter;
  }
}

PacketDeserializeError error(PacketDeserializeError::Kind k, uint8_t value = 0) {
  return PacketDeserializeError{k, value, {}};
}

}  // namespace

std::string TrackHandleError::display() const {
  switch (kind) {
    case Kind::Reserved: return fmt::format("0x{:X} is reserved", value);
    case Kind::TooLarge: return "value too large to be a valid track handle";
  }
  return {};
}

Result<TrackHandle, TrackHandleError> TrackHandle::try_from_u32(uint32_t value) {
  if (value == 0) return Err(TrackHandleError::reserved(0));
  // Checked before the cast, which would otherwise turn 0x10001 into the valid handle 1.
  if (value > 0xFFFF) return Err(TrackHandleError::too_large());
  return TrackHandle(static_cast<uint16_t>(value));
}

size_t header_len(bool has_e2ee, bool has_user_timestamp) {
  size_t ext = extension_bytes(has_e2ee, has_user_timestamp);
  if (ext == 0) return kBaseHeader;
  // Rounds the 2-byte length word plus the entries up to whole 4-byte words. With E2EE alone ext
  // is 15, so words is 20 / 4 = 5 and the header has 32 bytes; with both extensions ext is 25,
  // words is 7 and the header has 40.
  size_t words = (ext + 5) / 4;
  return kBaseHeader + 4 * words;
}

void write_header(const DataTrackPacket& p, uint8_t* out) {
  const size_t ext = extension_bytes(p.e2ee.has_value(), p.user_timestamp.has_value());
  out[0] = static_cast<uint8_t>(marker_bits(p.marker) | (ext ? kExtensionFlag : 0));
  out[1] = 0;
  put16(out + 2, p.handle.value());
  put16(out + 4, p.sequence);
  put16(out + 6, p.frame_number);
  put32(out + 8, p.timestamp);
  if (ext == 0) return;

  const size_t words = (ext + 5) / 4;
  const size_t padding = 4 * words - ext - 2;
  // The reader takes 4L + 2 bytes after this word, so L is one less than words. For ext = 15,
  // words is 5, padding is 3 and L is 4, which gives 18 = 15 + 3 bytes.
  put16(out + 12, static_cast<uint16_t>(words - 1));
  uint8_t* w = out + 14;
  if (p.e2ee) {
    *w++ = kExtE2ee;
    *w++ = kE2eeLen;
    *w++ = p.e2ee->key_index;
    std::memcpy(w, p.e2ee->iv.data(), p.e2ee->iv.size());
    w += p.e2ee->iv.size();
  }
  if (p.user_timestamp) {
    *w++ = kExtUserTimestamp;
    *w++ = kUserTimestampLen;
    put64(w, *p.user_timestamp);
    w += 8;
  }
  std::memset(w, 0, padding);
  assert(static_cast<size_t>(w + padding - out) == header_len(p));
}

Result<size_t, PacketSerializeError> serialize_into(const DataTrackPacket& p, std::span<uint8_t> out) {
  const size_t h = header_len(p);
  if (out.size() < h) return Err(PacketSerializeError{PacketSerializeError::Kind::TooSmallForHeader});
  // The header check above keeps this subtraction from wrapping.
  if (out.size() - h < p.payload.size())
    return Err(PacketSerializeError{PacketSerializeError::Kind::TooSmallForPayload});
  write_header(p, out.data());
  if (!p.payload.empty()) std::memcpy(out.data() + h, p.payload.data(), p.payload.size());
  return h + p.payload.size();
}

Bytes serialize(const DataTrackPacket& p) {
  const size_t total = header_len(p) + p.payload.size();
  auto [bytes, out] = Bytes::uninitialized(total);
  [[maybe_unused]] auto written = serialize_into(p, std::span(out, total));
  assert(written.ok() && *written == total);
  return bytes;
}

std::string PacketDeserializeError::display() const {
  switch (kind) {
    case Kind::TooShort: return "too short to contain a valid header";
    case Kind::HeaderOverrun: return "header exceeds total packet length";
    case Kind::MissingExtensionWord: return "extension word indicator is missing";
    case Kind::UnsupportedVersion: return fmt::format("unsupported version {}", value);
    case Kind::InvalidHandle: return "invalid track handle: " + handle.display();
    case Kind::MalformedExtension: return fmt::format("extension with tag {} is malformed", value);
  }
  return {};
}

Result<DataTrackPacket, PacketDeserializeError> deserialize(const Bytes& packet) {
  using K = PacketDeserializeError::Kind;
  const uint8_t* d = packet.data();
  const size_t n = packet.size();
  if (n < kBaseHeader) return Err(error(K::TooShort));

  const uint8_t flags = d[0];
  if (uint8_t version = flags >> 5; version != 0) return Err(error(K::UnsupportedVersion, version));
  const FrameMarker marker = marker_from_bits(flags);

  auto handle = TrackHandle::try_from_u32(get16(d + 2));
  if (!handle.ok()) return Err(PacketDeserializeError{K::InvalidHandle, 0, handle.error()});

  DataTrackPacket p{.timestamp = get32(d + 8),
                    .handle = *handle,
                    .sequence = get16(d + 4),
                    .frame_number = get16(d + 6),
                    .marker = marker};

  size_t pos = kBaseHeader;
  if (flags & kExtensionFlag) {
    if (n - pos < 2) return Err(error(K::MissingExtensionWord));
    // L = 6 gives 26 bytes, so the payload starts at 12 + 2 + 26 = 40.
    const size_t area_len = 4 * size_t{get16(d + pos)} + 2;
    pos += 2;
    if (area_len > n - pos) return Err(error(K::HeaderOverrun));
    const uint8_t* a = d + pos;
    pos += area_len;

    size_t i = 0;
    // One leftover byte cannot hold an id and a length, so it ends the loop as padding. With both
    // extensions set, write_header leaves exactly one.
    while (area_len - i >= 2) {
      const uint8_t id = a[i];
      const uint8_t len = a[i + 1];
      i += 2;
      if (id == 0) continue;  // padding: the length byte is not used to skip
      if (len > area_len - i) return Err(error(K::MalformedExtension, id));
      // An entry with an unknown id, or one too short for its id, is passed over by its length,
      // and surplus bytes in a longer one are ignored. If an id is repeated, the last usable entry
      // wins.
      if (id == kExtE2ee && len >= kE2eeLen) {
        E2eeMeta meta{.key_index = a[i]};
        std::memcpy(meta.iv.data(), a + i + 1, meta.iv.size());
        p.e2ee = meta;
      } else if (id == kExtUserTimestamp && len >= kUserTimestampLen) {
        p.user_timestamp = get64(a + i);
      }
      i += len;
    }
  }
  p.payload = packet.slice(pos);
  return p;
}

}  // namespace zv::datatrack
