/*
 * Seals a frame, then cuts it into numbered packets. Sealing and the size check are free functions
 * without state, so they can run before a frame reaches a packetizer; process_sealed then takes
 * the result without encrypting again. Both entry paths meet in packetize_sealed, which advances
 * the timestamp, frame number and sequence. Those counters are plain members with no lock, so
 * calls on one packetizer must not overlap.
 */
#include "datatrack/packetizer.h"

#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"

namespace zv::datatrack {
namespace {
constexpr const char* kTarget = "zorvane_datatrack::local::manager";
}

std::string PacketizerError::display() const {
  switch (kind) {
    case Kind::Encryption: return encryption.display();
    case Kind::MtuTooShort: return "MTU is too short to send frame";
    case Kind::TooManyPackets:
      return fmt::format("Frame needs {} packets, receivers keep at most {}", packets, kMaxPacketsPerFrame);
  }
  return {};
}

size_t max_frame_payload(size_t mtu, size_t header) {
  // With an MTU of 16000 and a 12-byte header this is 128 * 15988 = 2046464 bytes. The comparison
  // also keeps the unsigned subtraction from wrapping.
  return mtu > header ? kMaxPacketsPerFrame * (mtu - header) : 0;
}

uint64_t ticks_90khz(uint64_t elapsed_ns) {
  using u128 = unsigned __int128;
  // The product outgrows 64 bits after about 2.4 days of elapsed time, hence the 128-bit step.
  // Adding half the divisor rounds: 5555 ns gives 0 ticks, 5556 ns gives 1.
  return static_cast<uint64_t>((u128{elapsed_ns} * 90000 + 500000000) / 1000000000);
}

Packetizer::Packetizer(TrackHandle handle, std::shared_ptr<EncryptionProvider> encryption, PacketOutput output)
    : Packetizer(handle, std::move(encryption), std::move(output), Config{.timestamp_offset = random_u32()}) {}

// start_ is declared before now_, so the clock is read before it is moved away; swapping the two
// members would call a moved-from function. last_timestamp_ starts at the offset, so the first
// frame compares against zero elapsed ticks.
Packetizer::Packetizer(TrackHandle handle, std::shared_ptr<EncryptionProvider> encryption, PacketOutput output,
                       Config config)
    : start_(config.now()),
      now_(std::move(config.now)),
      offset_(config.timestamp_offset),
      last_timestamp_(config.timestamp_offset),
      mtu_(config.mtu),
      handle_(handle),
      encryption_(std::move(encryption)),
      output_(std::move(output)) {}

uint32_t Packetizer::next_timestamp() {
  const auto elapsed = now_() - start_;
  const uint64_t ns = elapsed.count() > 0
                          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())
                          : 0;
  // The cast and the addition wrap modulo 2^32, so the timestamp starts over about every 13 hours.
  uint32_t ts = static_cast<uint32_t>(ticks_90khz(ns)) + offset_;
  // Keep the track's timestamps non-decreasing in 32-bit serial arithmetic.
  if (static_cast<int32_t>(ts - last_timestamp_) < 0) ts = last_timestamp_;
  last_timestamp_ = ts;
  return ts;
}

Result<SealedFrame, PacketizerError> seal_frame(DataTrackFrame frame, EncryptionProvider* encryption) {
  SealedFrame sealed{std::move(frame.payload), frame.user_timestamp};
  if (!encryption) return sealed;
  auto encrypted = encryption->encrypt(std::move(sealed.payload));
  // The payload was moved into the provider, so a failure loses the frame; the caller has nothing
  // left to retry with.
  if (!encrypted.ok()) return Err(PacketizerError{PacketizerError::Kind::Encryption, std::move(encrypted).error()});
  sealed.payload = std::move(encrypted->payload);
  sealed.e2ee = E2eeMeta{encrypted->key_index, encrypted->iv};
  return sealed;
}

namespace {
// Packets of `mtu` bytes, `header` of them header, that carry `payload` bytes;
// none when the header leaves no room.
inline std::optional<size_t> packets_for(size_t payload, size_t header, size_t mtu) {
  if (mtu <= header) return std::nullopt;
  const size_t chunk = mtu - header;
  // Rounds up: with 15988-byte chunks, 15988 bytes need 1 packet and 15989 need 2.
  return (payload + chunk - 1) / chunk;
}

// The refusal of a frame that needs `n` packets, if it is refused.
inline std::optional<PacketizerError> size_error(std::optional<size_t> n) {
  if (!n) return PacketizerError{PacketizerError::Kind::MtuTooShort};
  if (*n > kMaxPacketsPerFrame) return PacketizerError{PacketizerError::Kind::TooManyPackets, {}, *n};
  return std::nullopt;
}
}  // namespace

Status<PacketizerError> check_frame_size(const SealedFrame& frame, size_t mtu) {
  // Encryption metadata and a user timestamp lengthen the header and shrink each chunk, so the
  // check must see the sealed frame, not the one the application pushed.
  const size_t header = header_len(frame.e2ee.has_value(), frame.user_timestamp.has_value());
  if (auto e = size_error(packets_for(frame.payload.size(), header, mtu))) return Err(std::move(*e));
  return Unit{};
}

Result<std::vector<Bytes>, PacketizerError> Packetizer::packetize(DataTrackFrame frame) {
  if (!encryption_) return packetize_sealed(SealedFrame{std::move(frame.payload), frame.user_timestamp});
  auto sealed = seal_frame(std::move(frame), encryption_.get());
  if (!sealed.ok()) return Err(std::move(sealed).error());
  return packetize_sealed(std::move(sealed).value());
}

Result<std::vector<Bytes>, PacketizerError> Packetizer::packetize_sealed(SealedFrame frame) {
  DataTrackPacket tmpl{.user_timestamp = frame.user_timestamp, .e2ee = frame.e2ee, .handle = handle_,
                       .marker = FrameMarker::Inter};
  tmpl.timestamp = next_timestamp();
  const size_t header = header_len(tmpl);
  const auto needed = packets_for(frame.payload.size(), header, mtu_);
  // This condition must match size_error's exactly, since its result is dereferenced unchecked.
  // Returning here, before the numbering below, means a refused frame leaves no gap in frame
  // numbers or sequence.
  if (!needed || *needed > kMaxPacketsPerFrame) return Err(*size_error(needed));
  const size_t n = *needed;
  const size_t chunk = mtu_ - header;
  const Bytes& payload = frame.payload;

  tmpl.frame_number = frame_number_++;
  std::vector<Bytes> packets;
  packets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t offset = i * chunk;
    // Only the last chunk can be shorter: 20000 bytes in 15988-byte chunks give 15988 and 4012.
    const size_t len = std::min(chunk, payload.size() - offset);
    // The sequence runs on across frames and wraps from 65535 to 0.
    tmpl.sequence = sequence_++;
    tmpl.marker = n < 2 ? FrameMarker::Single
                  : i == 0 ? FrameMarker::Start
                  : i == n - 1 ? FrameMarker::Final
                               : FrameMarker::Inter;
    // The buffer starts uninitialized, so the header and payload writes must together fill all of
    // it. One header length serves the whole frame because sequence and marker do not affect it.
    auto [bytes, out] = Bytes::uninitialized(header + len);
    write_header(tmpl, out);
    std::memcpy(out + header, payload.data() + offset, len);
    packets.push_back(std::move(bytes));
  }
  return packets;
}

void Packetizer::process_frame(DataTrackFrame frame) { output(packetize(std::move(frame))); }

void Packetizer::process_sealed(SealedFrame frame) { output(packetize_sealed(std::move(frame))); }

void Packetizer::output(Result<std::vector<Bytes>, PacketizerError>&& packets) {
  if (!packets.ok()) {
    ZV_DEBUG(kTarget, "Process failed: {}", packets.error().display());
    return;
  }
  // The batch is already numbered, so one refused here shows up as a gap in the sequence.
  if (auto sent = output_(std::move(packets).value()); !sent.ok())
    ZV_DEBUG(kTarget, "Cannot send packets to transport: {}", sent.error());
}

}  // namespace zv::datatrack
