// Feeds a depacketizer a stream of packets cut from the input, and checks a
// packetize/depacketize round trip of the same bytes.
//
// Input: byte 0 picks max_partial_frames (1 to 4); then records of a one-byte
// length followed by that many bytes, each read as one packet.
#include <cstdlib>
#include <vector>

#include "datatrack/depacketizer.h"
#include "datatrack/packetizer.h"

using namespace zv::datatrack;

namespace {

void round_trip(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t mtu = 13 + data[0] % 64;  // room for at least one payload byte
  std::vector<zv::Bytes> packets;
  Packetizer pk(*TrackHandle::try_from_u32(1), nullptr,
                [&](std::vector<zv::Bytes> p) -> zv::Status<std::string> {
                  packets = std::move(p);
                  return zv::Unit{};
                },
                Packetizer::Config{.timestamp_offset = data[1], .mtu = mtu});
  const zv::Bytes payload = zv::Bytes::copy_from(std::span(data + 2, size - 2));
  pk.process_frame({payload, std::nullopt});
  const size_t chunk = mtu - 12;
  const size_t needed = (payload.size() + chunk - 1) / chunk;
  // A frame that receivers could not reassemble is refused whole.
  if (packets.size() != (needed > Depacketizer::kMaxPacketsPerFrame ? 0 : needed)) std::abort();
  if (packets.empty()) return;
  Depacketizer d;
  std::optional<CompleteFrame> frame;
  for (const auto& b : packets) {
    auto p = deserialize(b);
    if (!p.ok()) std::abort();
    auto r = d.push(*p, 1);
    if (r.drop) std::abort();
    if (r.frame) frame = std::move(r.frame);
  }
  if (payload.empty() ? frame.has_value() : !(frame && frame->payload == payload)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max = 1 + data[0] % 4;
  Depacketizer d;
  size_t i = 1;
  while (i < size) {
    const size_t len = data[i++];
    const size_t n = std::min(len, size - i);
    zv::Bytes wire = zv::Bytes::copy_from(std::span(data + i, n));
    i += n;
    auto p = deserialize(wire);
    if (!p.ok()) continue;
    auto r = d.push(std::move(*p), max);
    if (r.drop) (void)r.drop->display();
    if (d.partial_frames() > max) std::abort();
    if (r.frame && r.frame->payload.size() > Depacketizer::kMaxPacketsPerFrame * 255) std::abort();
  }
  round_trip(data, std::min<size_t>(size, 4096));
  return 0;
}
