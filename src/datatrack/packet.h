// The data-track packet: a 12-byte big-endian base header, an optional block of
// header extensions (E2EE metadata, user timestamp, zero padding) and the payload.
//
//   0      flags: bits 7-5 version (0), bits 4-3 frame marker, bit 2 extension flag
//   1      reserved (0)
//   2..3   track handle (never 0)
//   4..5   sequence
//   6..7   frame number
//   8..11  timestamp, 90 kHz
//   12..13 extension length word L          (only with the extension flag)
//   14..   4L + 2 bytes of entries, padding  (only with the extension flag)
//   rest   payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "datatrack/e2ee.h"

namespace zv::datatrack {

struct TrackHandleError {
  enum class Kind : uint8_t { Reserved, TooLarge };
  Kind kind = Kind::Reserved;
  uint32_t value = 0;  // the rejected value (Reserved)

  static TrackHandleError reserved(uint32_t v) { return {Kind::Reserved, v}; }
  static TrackHandleError too_large() { return {Kind::TooLarge, 0}; }

  // "0x0 is reserved" / "value too large to be a valid track handle"
  std::string display() const;
  friend bool operator==(const TrackHandleError&, const TrackHandleError&) = default;
};

// Identifier of one published track on the data-channel wire; 0 is reserved.
class TrackHandle {
 public:
  static Result<TrackHandle, TrackHandleError> try_from_u32(uint32_t value);

  uint16_t value() const { return value_; }

  friend bool operator==(TrackHandle, TrackHandle) = default;
  friend auto operator<=>(TrackHandle, TrackHandle) = default;

 private:
  explicit TrackHandle(uint16_t v) : value_(v) {}
  uint16_t value_;
};

// Receivers reassemble frames of at most this many packets; the packetizer refuses
// frames that need more.
inline constexpr size_t kMaxPacketsPerFrame = 128;

// Position of a packet within its frame.
enum class FrameMarker : uint8_t { Start, Inter, Final, Single };

// Per-frame encryption metadata; present exactly when the payload was encrypted.
struct E2eeMeta {
  uint8_t key_index = 0;
  InitializationVector iv{};

  friend bool operator==(const E2eeMeta&, const E2eeMeta&) = default;
};

struct DataTrackPacket {
  std::optional<uint64_t> user_timestamp{};
  std::optional<E2eeMeta> e2ee{};
  uint32_t timestamp = 0;
  TrackHandle handle;
  uint16_t sequence = 0;
  uint16_t frame_number = 0;
  FrameMarker marker = FrameMarker::Single;
  Bytes payload{};

  friend bool operator==(const DataTrackPacket&, const DataTrackPacket&) = default;
};

// Header bytes of a packet with the given extensions: 12, 24, 32 or 40.
size_t header_len(bool has_e2ee, bool has_user_timestamp);
inline size_t header_len(const DataTrackPacket& p) {
  return header_len(p.e2ee.has_value(), p.user_timestamp.has_value());
}

struct PacketSerializeError {
  enum class Kind : uint8_t { TooSmallForHeader, TooSmallForPayload };
  Kind kind;
  friend bool operator==(const PacketSerializeError&, const PacketSerializeError&) = default;
};

// Writes the packet into `out`; returns the number of bytes written
// (header_len(p) + payload size).
Result<size_t, PacketSerializeError> serialize_into(const DataTrackPacket& p, std::span<uint8_t> out);

// One allocation of exactly the packet's final size.
Bytes serialize(const DataTrackPacket& p);

// The header (and extension block) of `p` into `out`, which has room for
// header_len(p) bytes; the payload is left to the caller.
void write_header(const DataTrackPacket& p, uint8_t* out);

struct PacketDeserializeError {
  enum class Kind : uint8_t {
    TooShort,
    HeaderOverrun,
    MissingExtensionWord,
    UnsupportedVersion,
    InvalidHandle,
    MalformedExtension,
  };
  Kind kind = Kind::TooShort;
  uint8_t value = 0;           // UnsupportedVersion: the version; MalformedExtension: the id
  TrackHandleError handle{};   // InvalidHandle

  std::string display() const;
  friend bool operator==(const PacketDeserializeError&, const PacketDeserializeError&) = default;
};

// Reads one received packet; the payload is a slice of `packet` (no copy).
Result<DataTrackPacket, PacketDeserializeError> deserialize(const Bytes& packet);

}  // namespace zv::datatrack

template <>
struct std::hash<zv::datatrack::TrackHandle> {
  size_t operator()(zv::datatrack::TrackHandle h) const noexcept { return h.value(); }
};
