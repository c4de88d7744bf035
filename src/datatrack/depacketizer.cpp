/*
 * Rebuilds whole frames from marked packets that may arrive out of order. Packets enter through
 * push, which opens a partial frame on Start, adds to it on Inter, and on Final removes it and has
 * assemble sort and join it. Single bypasses storage. The list holds partial frames by age and the
 * map finds them by frame number, so both must change together. A frame ends at its Final, so
 * packets arriving later for it count as unknown.
 */
#include "datatrack/depacketizer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"

namespace zv::datatrack {

std::string DepacketizerError::display() const {
  switch (kind) {
    case Kind::Interrupted: return fmt::format("interrupted by new frame {}", new_frame);
    case Kind::UnknownFrame: return "unknown frame";
    case Kind::BufferFull: return "buffer full";
    case Kind::Incomplete: return fmt::format("incomplete ({}/{})", held, expected);
  }
  return {};
}

std::string DropReport::display() const {
  return fmt::format("Frame {} dropped: {}", frame_number, reason.display());
}

void Depacketizer::erase(Iter it) {
  // The map goes first because its key is read from the list node, which the next line destroys.
  index_.erase(it->frame_number);
  order_.erase(it);
}

// Needs a non-empty list. The report is built before the erase, while the front entry still
// exists.
DropReport Depacketizer::evict_oldest(uint16_t new_frame) {
  DropReport report{order_.front().frame_number, DepacketizerError::interrupted(new_frame)};
  erase(order_.begin());
  return report;
}

DepacketizerResult Depacketizer::push(DataTrackPacket packet, size_t max_partial_frames) {
  // With a bound of 0 the eviction loop below would never stop and would reach into an empty list.
  const size_t max = std::max<size_t>(max_partial_frames, 1);
  const uint16_t f = packet.frame_number;
  const uint16_t s = packet.sequence;
  DepacketizerResult result;

  switch (packet.marker) {
    case FrameMarker::Start: {
      if (auto it = index_.find(f); it != index_.end() && it->second->start_sequence == s) {
        // A second copy of the frame's own Start: the packets after it stay.
        Partial& partial = *it->second;
        ZV_WARN("zorvane_datatrack::remote::depacketizer",
                "Duplicate packet for sequence {} on frame {}, replacing with latest", s, f);
        partial.packets.front().second = std::move(packet.payload);
        partial.user_timestamp = packet.user_timestamp;
        partial.e2ee = packet.e2ee;
        // The bound still holds after a Start: others go, oldest first.
        for (Iter o = order_.begin(); order_.size() > max;) {
          if (o == it->second) {
            ++o;
            continue;
          }
          DropReport report{o->frame_number, DepacketizerError::interrupted(f)};
          erase(o++);
          // A result has room for one drop, so only the first, oldest eviction is reported.
          if (!result.drop) result.drop = report;
        }
        return result;
      }
      while (order_.size() >= max) {
        DropReport report = evict_oldest(f);
        if (!result.drop) result.drop = report;
      }
      Partial fresh{f, s, {}, packet.user_timestamp, packet.e2ee};
      fresh.packets.reserve(8);
      fresh.packets.emplace_back(0, std::move(packet.payload));
      // Looked up again because the evictions above may have removed this very frame.
      if (auto it = index_.find(f); it != index_.end()) {
        *it->second = std::move(fresh);  // keeps its place in the order
      } else {
        order_.push_back(std::move(fresh));
        index_.emplace(f, std::prev(order_.end()));
      }
      return result;
    }

    case FrameMarker::Single:
      if (order_.size() >= max) result.drop = evict_oldest(f);
      result.frame = CompleteFrame{std::move(packet.payload), packet.user_timestamp, packet.e2ee};
      return result;

    case FrameMarker::Inter:
    case FrameMarker::Final: {
      auto found = index_.find(f);
      if (found == index_.end()) {
        result.drop = DropReport{f, DepacketizerError::unknown_frame()};
        return result;
      }
      Iter it = found->second;
      auto& packets = it->packets;
      // Checked before the duplicate search, so at the limit even a repeated packet or the Final
      // discards the frame.
      if (packets.size() >= kMaxPacketsPerFrame) {
        erase(it);
        result.drop = DropReport{f, DepacketizerError::buffer_full()};
        return result;
      }
      // Unsigned wrap keeps offsets right past 65535: start 65534 and sequence 1 give 3.
      const uint16_t offset = static_cast<uint16_t>(s - it->start_sequence);
      auto dup = std::find_if(packets.rbegin(), packets.rend(), [&](const auto& e) { return e.first == offset; });
      if (dup != packets.rend()) {
        ZV_WARN("zorvane_datatrack::remote::depacketizer",
                "Duplicate packet for sequence {} on frame {}, replacing with latest", s, f);
        dup->second = std::move(packet.payload);
      } else {
        packets.emplace_back(offset, std::move(packet.payload));
      }
      if (packet.marker == FrameMarker::Inter) return result;

      Partial partial = std::move(*it);
      // The number is a plain integer, so it survives the move and erase can still use it as key.
      erase(it);
      return assemble(std::move(partial), s);
    }
  }
  return result;
}

DepacketizerResult Depacketizer::assemble(Partial&& partial, uint16_t final_sequence) {
  auto& packets = partial.packets;
  // Sequences start..final, counted with wrap; 0 stands for all 65536.
  const uint16_t expected = static_cast<uint16_t>(final_sequence - partial.start_sequence + 1);
  std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Offsets are unique, so 0..expected-1 are all present exactly when the
  // entry at expected-1 carries that offset.
  const bool complete =
      expected != 0 && packets.size() >= expected && packets[expected - 1].first == expected - 1;
  if (!complete) {
    return {std::nullopt, DropReport{partial.frame_number,
                                     DepacketizerError::incomplete(static_cast<uint16_t>(packets.size()), expected)}};
  }

  CompleteFrame frame{{}, partial.user_timestamp, partial.e2ee};
  // Entries beyond the final sequence sort last and are left out of the payload.
  frame.payload = join_bytes(std::span(packets).first(expected), &std::pair<uint16_t, Bytes>::second);
  return {std::move(frame), std::nullopt};
}

}  // namespace zv::datatrack
