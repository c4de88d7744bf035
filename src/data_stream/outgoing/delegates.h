// What the outgoing manager asks of the host: where packets leave, what the
// recipients support, and where a send's progress goes. The export layer's
// proxies of host objects implement these directly. A failed delivery is a
// PacketDeliveryError; a registry or progress call that fails throws, and the
// manager settles it (capabilities.h, report_progress).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "data_stream/common/stream_info.h"
#include "protocol/messages.h"

namespace zv::ds {

using ClientCapability = proto::ClientInfo_Capability;

// The host could not deliver a batch; the text is the host's, not interpreted.
struct PacketDeliveryError {
  enum class Kind : uint8_t { Failed };
  Kind kind = Kind::Failed;
  std::string reason;
};

class OutgoingDataStreamManagerDelegate {
 public:
  virtual ~OutgoingDataStreamManagerDelegate() = default;
  // Hands encoded DataPackets, in order, to the data channel; completes once the
  // host has taken them. Cancelling the wait drops the host's pending call.
  virtual boost::asio::awaitable<Status<PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) = 0;
};

class RemoteParticipantRegistryDelegate {
 public:
  virtual ~RemoteParticipantRegistryDelegate() = default;
  // 0 when the participant is unknown.
  virtual int32_t remote_client_protocol(std::string identity) = 0;
  // Empty when the participant is unknown.
  virtual std::vector<ClientCapability> remote_capabilities(std::string identity) = 0;
  // Every remote participant.
  virtual std::vector<std::string> remote_identities() = 0;
};

class StreamProgressDelegate {
 public:
  virtual ~StreamProgressDelegate() = default;
  virtual void on_progress(StreamProgress progress) = 0;
};

}  // namespace zv::ds
