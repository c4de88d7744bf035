// Whether every recipient of a send accepts the single-packet form and raw
// deflate, from what the host's registry reports.
#pragma once

#include "data_stream/common/framing.h"
#include "data_stream/outgoing/delegates.h"

namespace zv::ds {

struct RecipientSupport {
  bool inline_ok = false;
  bool deflate_ok = false;
  friend bool operator==(const RecipientSupport&, const RecipientSupport&) = default;
};

// Recipients are `destinations`, or every remote participant when it is empty.
// A recipient with client protocol 1 or less turns both off (and stops asking);
// one without CompressionDeflateRaw turns compression off. No recipients: both on.
// A registry that cannot list the remote participants turns both off.
RecipientSupport recipients_support(RemoteParticipantRegistryDelegate& registry, const Destinations& destinations);

}  // namespace zv::ds
