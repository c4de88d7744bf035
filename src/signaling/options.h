// The session's options with their defaults, the exported options record laid
// over them, and the SDK number of an SDK name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/cancel.h"
#include "base/duration.h"

namespace zv::signaling {

// The default `sdk`: this library's own SDK name, SDK number 8.
inline constexpr std::string_view kOwnSdkName = "core";

// ClientInfo.Capability numbers.
inline constexpr int32_t kCapUnused = 0;
inline constexpr int32_t kCapPacketTrailer = 1;
inline constexpr int32_t kCapCompressionDeflateRaw = 2;

// "CAP_UNUSED", "CAP_PACKET_TRAILER", "CAP_COMPRESSION_DEFLATE_RAW"; a number
// without a wire name prints as its decimal form.
std::string capability_wire_name(int32_t capability);

struct SignalSdkOptions {
  std::string sdk{kOwnSdkName};
  std::optional<std::string> sdk_version;
  std::optional<std::string> other_sdks;

  friend bool operator==(const SignalSdkOptions&, const SignalSdkOptions&) = default;
};

// A default-constructed value holds the defaults, with a new token.
struct SignalOptions {
  SignalSdkOptions sdk_options;
  std::vector<int32_t> capabilities{kCapPacketTrailer, kCapCompressionDeflateRaw};
  Duration connect_timeout = Duration::from_secs(5);
  // Becomes the session's token; copies of the options share it.
  async::CancellationToken cancellation_token;
  int32_t protocol = 18;
  int32_t client_protocol = 2;  // not settable by the host
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool single_peer_connection = false;
  bool region_failover = true;
};

// The exported options records, as the export layer lifts them.
enum class ClientCapability : uint8_t {  // exported case index k is protocol number k - 1
  Unused = 1,
  PacketTrailer = 2,
  CompressionDeflateRaw = 3,
};

struct SignalSdkOptionsRecord {
  std::string sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> other_sdks;
};

struct SignalOptionsRecord {
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  SignalSdkOptionsRecord sdk_options;
  bool single_peer_connection = false;
  std::optional<Duration> connect_timeout;
  bool region_failover = true;
  std::optional<uint32_t> protocol_version;
  std::optional<std::vector<ClientCapability>> client_capabilities;
};

// Lays the exported record over SignalOptions{}.
SignalOptions into_core(const SignalOptionsRecord& record);

// The protocol's ClientInfo.Sdk number of an SDK name (exact comparison); 0 for
// a name not in the table, with a warning "unknown SDK name in signal options: {}".
int32_t sdk_number(std::string_view name);

}  // namespace zv::signaling
