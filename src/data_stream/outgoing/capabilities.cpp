#include "data_stream/outgoing/capabilities.h"

#include <algorithm>

namespace zv::ds {

RecipientSupport recipients_support(RemoteParticipantRegistryDelegate& registry, const Destinations& destinations) {
  Destinations everyone;
  const Destinations* recipients = &destinations;
  if (destinations.empty()) {
    auto ids = registry.remote_identities();
    if (!ids) return {false, false};
    everyone = std::move(*ids);
    recipients = &everyone;
  }
  for (const auto& id : *recipients) {
    if (registry.remote_client_protocol(id) <= 1) return {false, false};
  }
  for (const auto& id : *recipients) {
    auto caps = registry.remote_capabilities(id);
    if (std::find(caps.begin(), caps.end(), ClientCapability::CapCompressionDeflateRaw) == caps.end())
      return {true, false};
  }
  return {true, true};
}

}  // namespace zv::ds
