// Whether every recipient of a send accepts the single-packet form and raw
// deflate, from what the host's registry reports; and the progress reports. A
// host call that throws is logged at Warn ("{method} failed: {text}") and takes
// its neutral value: protocol 0, no capabilities, and for a failed listing of
// the remote participants neither the single packet nor compression.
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

// Tells `progress` (when set); a failed report is logged and otherwise ignored.
void report_progress(StreamProgressDelegate* progress, StreamProgress p);

}  // namespace zv::ds
