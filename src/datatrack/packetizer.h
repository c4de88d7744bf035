// Turns the frames of one published track into packets: encrypts the payload
// when the track uses end-to-end encryption, stamps a 90 kHz media timestamp,
// cuts the payload to the MTU, numbers and marks the packets and offers the
// batch of each frame to the manager's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "datatrack/e2ee.h"
#include "datatrack/frame.h"
#include "datatrack/packet.h"

namespace zv::datatrack {

struct PacketizerError {
  enum class Kind : uint8_t { Encryption, MtuTooShort, TooManyPackets };
  Kind kind = Kind::MtuTooShort;
  EncryptionError encryption{};  // Encryption
  size_t packets = 0;            // TooManyPackets: the packets the frame would need

  // The encryption error's text, "MTU is too short to send frame", or
  // "Frame needs {} packets, receivers keep at most 128".
  std::string display() const;
  friend bool operator==(const PacketizerError&, const PacketizerError&) = default;
};

// A frame as it is cut into packets: its payload encrypted when the track uses
// end-to-end encryption, with the metadata that every packet of it carries.
struct SealedFrame {
  Bytes payload;
  std::optional<uint64_t> user_timestamp{};
  std::optional<E2eeMeta> e2ee{};

  friend bool operator==(const SealedFrame&, const SealedFrame&) = default;
};

// Encrypts the payload once when `encryption` is set (the key index and IV
// become the frame's E2EE metadata); without it the frame goes on unchanged.
Result<SealedFrame, PacketizerError> seal_frame(DataTrackFrame frame, EncryptionProvider* encryption);

// Whether packets of `mtu` bytes carry the frame: MtuTooShort when the header
// leaves no room, TooManyPackets past what receivers reassemble.
Status<PacketizerError> check_frame_size(const SealedFrame& frame, size_t mtu);

// Offers one frame's encoded packets, in order, without waiting. On failure
// returns the channel's error text ("no available capacity", "channel closed").
using PacketOutput = std::function<Status<std::string>(std::vector<Bytes> packets)>;

// The largest payload that one frame can carry with packets of `mtu` bytes and
// `header` header bytes each: receivers keep at most kMaxPacketsPerFrame packets.
size_t max_frame_payload(size_t mtu, size_t header);

// 90 kHz ticks in `elapsed_ns` nanoseconds, to the nearest tick, halves upward.
uint64_t ticks_90khz(uint64_t elapsed_ns);

class Packetizer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMtu = 16000;

  // `encryption` is set only when the track uses end-to-end encryption and the
  // manager has a provider. The timestamp offset is random.
  Packetizer(TrackHandle handle, std::shared_ptr<EncryptionProvider> encryption, PacketOutput output);

  // Full control over the clock, offset and MTU, for tests and benchmarks.
  struct Config {
    uint32_t timestamp_offset = 0;
    std::function<Clock::time_point()> now = Clock::now;
    size_t mtu = kDefaultMtu;
  };
  Packetizer(TrackHandle handle, std::shared_ptr<EncryptionProvider> encryption, PacketOutput output,
             Config config);

  // Whether this packetizer encrypts (its packets carry E2EE metadata).
  bool encrypts() const { return encryption_ != nullptr; }

  // Packetizes the frame and offers the batch to the output; a frame that
  // fails is dropped with a debug record. Never reports to the caller. A
  // sealed frame is taken as it is, without this packetizer's encryption.
  void process_frame(DataTrackFrame frame);
  void process_sealed(SealedFrame frame);

  // The packets of one frame, advancing the counters; `process_frame` and
  // `process_sealed` without the output.
  Result<std::vector<Bytes>, PacketizerError> packetize(DataTrackFrame frame);
  Result<std::vector<Bytes>, PacketizerError> packetize_sealed(SealedFrame frame);

 private:
  uint32_t next_timestamp();
  void output(Result<std::vector<Bytes>, PacketizerError>&& packets);

  Clock::time_point start_;
  std::function<Clock::time_point()> now_;
  uint32_t offset_;
  uint32_t last_timestamp_;
  size_t mtu_;
  TrackHandle handle_;
  uint16_t sequence_ = 0;
  uint16_t frame_number_ = 0;
  std::shared_ptr<EncryptionProvider> encryption_;
  PacketOutput output_;
};

}  // namespace zv::datatrack
