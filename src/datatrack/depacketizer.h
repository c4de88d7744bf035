// Reassembles the frames of one subscription from its packets, in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "datatrack/packet.h"

namespace zv::datatrack {

struct DepacketizerError {
  enum class Kind : uint8_t { Interrupted, UnknownFrame, BufferFull, Incomplete };
  Kind kind = Kind::UnknownFrame;
  uint16_t new_frame = 0;  // Interrupted: the frame that pushed it out
  uint16_t held = 0;       // Incomplete: packets held
  uint16_t expected = 0;   // Incomplete: packets expected

  static DepacketizerError interrupted(uint16_t f) { return {Kind::Interrupted, f, 0, 0}; }
  static DepacketizerError unknown_frame() { return {Kind::UnknownFrame, 0, 0, 0}; }
  static DepacketizerError buffer_full() { return {Kind::BufferFull, 0, 0, 0}; }
  static DepacketizerError incomplete(uint16_t held, uint16_t expected) {
    return {Kind::Incomplete, 0, held, expected};
  }

  std::string display() const;
  friend bool operator==(const DepacketizerError&, const DepacketizerError&) = default;
};

struct DropReport {
  uint16_t frame_number = 0;
  DepacketizerError reason;

  // "Frame {} dropped: {}"
  std::string display() const;
  friend bool operator==(const DropReport&, const DropReport&) = default;
};

struct CompleteFrame {
  Bytes payload;
  std::optional<uint64_t> user_timestamp{};
  std::optional<E2eeMeta> e2ee{};

  friend bool operator==(const CompleteFrame&, const CompleteFrame&) = default;
};

struct DepacketizerResult {
  std::optional<CompleteFrame> frame{};
  std::optional<DropReport> drop{};
};

class Depacketizer {
 public:
  static constexpr size_t kMaxPacketsPerFrame = ::zv::datatrack::kMaxPacketsPerFrame;

  // Takes one packet; `max_partial_frames` (at least 1) bounds the partial
  // frames kept after a Start packet. Logs a warning for a duplicate sequence. A
  // Start with the frame number and start sequence of a partial frame is such a
  // duplicate; one with another sequence replaces the partial frame.
  DepacketizerResult push(DataTrackPacket packet, size_t max_partial_frames);

  size_t partial_frames() const { return order_.size(); }

 private:
  struct Partial {
    uint16_t frame_number;
    uint16_t start_sequence;
    // (sequence - start_sequence, payload), in arrival order; sequences unique.
    // The first entry is the Start packet's (offset 0).
    std::vector<std::pair<uint16_t, Bytes>> packets;
    std::optional<uint64_t> user_timestamp;
    std::optional<E2eeMeta> e2ee;
  };
  using Iter = std::list<Partial>::iterator;

  DropReport evict_oldest(uint16_t new_frame);
  void erase(Iter it);
  static DepacketizerResult assemble(Partial&& partial, uint16_t final_sequence);

  std::list<Partial> order_;  // oldest first
  std::unordered_map<uint16_t, Iter> index_;
};

}  // namespace zv::datatrack
