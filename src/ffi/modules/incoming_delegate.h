// The host's IncomingDataStreamManagerDelegate seen as the incoming manager's
// delegate: each reader becomes an exported reader object. A failed host call
// surfaces as an exception, which the manager's forwarder logs at Warn before it
// goes on with the next event.
#pragma once

#include <memory>

#include "data_stream/incoming/delegate.h"
#include "ffi/types_gen.h"

namespace zv::ffi {

std::shared_ptr<ds::IncomingDataStreamManagerDelegate> incoming_delegate_for(
    std::shared_ptr<IncomingDataStreamManagerDelegate> host);

}  // namespace zv::ffi
