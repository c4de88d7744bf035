/*
 * Asks the host registry what a set of recipients can all handle, and passes progress to the host.
 * Host calls go through one wrapper that turns a thrown std::exception into an empty result, so a
 * failed query lowers the answer instead of ending the caller's work.
 */
#include "data_stream/outgoing/capabilities.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "base/log.h"

namespace zv::ds {
namespace {

constexpr const char* kTarget = "zorvane_ffi::core_modules::data_stream::outgoing";

// Calls a host method that reports failure by throwing; a failure is logged and
// yields nothing.
template <class F>
auto settled(const char* method, F&& call) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const std::exception& e) {
    ZV_WARN(kTarget, "{} failed: {}", method, e.what());
    return std::nullopt;
  }
}

}  // namespace

RecipientSupport recipients_support(RemoteParticipantRegistryDelegate& registry, const Destinations& destinations) {
  Destinations everyone;
  const Destinations* recipients = &destinations;
  if (destinations.empty()) {
    // A failed listing is not "no recipients": unknown peers get neither.
    auto ids = settled("remote_identities", [&] { return registry.remote_identities(); });
    if (!ids) return {false, false};
    everyone = std::move(*ids);
    recipients = &everyone;
  }
  for (const auto& id : *recipients) {
    auto protocol = settled("remote_client_protocol", [&] { return registry.remote_client_protocol(id); });
    // A failed query counts as 0 and is treated like protocol 1. One such recipient settles both
    // answers: protocols 2 and 1 give {false, false} before any capabilities are asked for.
    if (protocol.value_or(0) <= 1) return {false, false};
  }
  for (const auto& id : *recipients) {
    auto caps = settled("remote_capabilities", [&] { return registry.remote_capabilities(id); })
                    .value_or(std::vector<ClientCapability>{});
    if (std::find(caps.begin(), caps.end(), ClientCapability::CapCompressionDeflateRaw) == caps.end())
      return {true, false};
  }
  // Also reached when the registry lists nobody, since both loops are then skipped.
  return {true, true};
}

void report_progress(StreamProgressDelegate* progress, StreamProgress p) {
  if (!progress) return;
  (void)settled("on_progress", [&] {
    progress->on_progress(p);
    // The wrapper puts the result in an optional, which cannot hold void.
    return true;
  });
}

}  // namespace zv::ds
