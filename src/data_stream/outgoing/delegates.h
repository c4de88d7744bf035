// What the outgoing manager asks of the host: where packets leave, what the
// recipients support, and where a send's progress goes. The export layer adapts
// the host's objects to these; every failure of the host is settled there, so
// these calls report only the values below.
#pragma once

#include <cstdint>
#include <optional>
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
struct DeliveryError {
  std::string reason;
};

class OutgoingDataStreamManagerDelegate {
 public:
  virtual ~OutgoingDataStreamManagerDelegate() = default;
  // Hands encoded DataPackets, in order, to the data channel; completes once the
  // host has taken them. Cancelling the wait drops the host's pending call.
  virtual boost::asio::awaitable<Status<DeliveryError>> on_packets_available(std::vector<Bytes> packets) = 0;
};

class RemoteParticipantRegistryDelegate {
 public:
  virtual ~RemoteParticipantRegistryDelegate() = default;
  // 0 when the participant is unknown or the registry could not answer.
  virtual int32_t remote_client_protocol(const std::string& identity) = 0;
  // Empty when the participant is unknown or the registry could not answer.
  virtual std::vector<ClientCapability> remote_capabilities(const std::string& identity) = 0;
  // Every remote participant; nothing when the registry could not answer, which
  // is not the same as having no remote participants.
  virtual std::optional<std::vector<std::string>> remote_identities() = 0;
};

class StreamProgressDelegate {
 public:
  virtual ~StreamProgressDelegate() = default;
  virtual void on_progress(StreamProgress progress) = 0;
};

}  // namespace zv::ds
