/*
 * Turns the exported options record into the session's own options and translates capabilities and
 * SDK names between names and protocol numbers. The conversion starts from a default
 * SignalOptions, so an optional field the record leaves unset keeps its default, while the
 * cancellation token and client_protocol are not taken from the record at all. The functions share
 * no state.
 */
#include "signaling/options.h"

#include <array>
#include <limits>
#include <utility>

#include "base/log.h"

namespace zv::signaling {

std::string capability_wire_name(int32_t capability) {
  switch (capability) {
    case kCapUnused: return "CAP_UNUSED";
    case kCapPacketTrailer: return "CAP_PACKET_TRAILER";
    case kCapCompressionDeflateRaw: return "CAP_COMPRESSION_DEFLATE_RAW";
  }
  return std::to_string(capability);
}

SignalOptions into_core(const SignalOptionsRecord& r) {
  SignalOptions o;
  o.auto_subscribe = r.auto_subscribe;
  o.adaptive_stream = r.adaptive_stream;
  o.single_peer_connection = r.single_peer_connection;
  o.region_failover = r.region_failover;
  o.sdk_options = SignalSdkOptions{};
  o.sdk_options.sdk = r.sdk_options.sdk;
  o.sdk_options.sdk_version = r.sdk_options.sdk_version;
  o.sdk_options.other_sdks = r.sdk_options.other_sdks;
  // A version above the i32 range keeps its bits, as the wire would.
  if (r.protocol_version) o.protocol = static_cast<int32_t>(*r.protocol_version);
  if (r.client_capabilities) {
    // A list that is given but empty leaves no capabilities; only an absent list keeps the two
    // defaults. The loop turns case indexes into protocol numbers: CompressionDeflateRaw is case 3
    // and is stored as 2.
    o.capabilities.clear();
    for (const ClientCapability c : *r.client_capabilities) o.capabilities.push_back(static_cast<int32_t>(c) - 1);
  }
  if (r.connect_timeout) o.connect_timeout = *r.connect_timeout;
  return o;
}

int32_t sdk_number(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int32_t>, 14> kTable{{
      {"js", 1}, {"ios", 2}, {"swift", 2}, {"android", 3}, {"flutter", 4}, {"go", 5}, {"unity", 6},
      {"reactnative", 7}, {kOwnSdkName, 8}, {"python", 9}, {"cpp", 10}, {"unityweb", 11}, {"node", 12},
      {"esp32", 14},
  }};
  for (const auto& [n, v] : kTable)
    if (n == name) return v;
  ZV_WARN("zorvane_signaling", "unknown SDK name in signal options: {}", name);
  return 0;
}

}  // namespace zv::signaling
