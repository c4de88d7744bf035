// The host's data-stream delegates seen as the outgoing manager's interfaces.
// Every host failure is settled here: a failed delivery is a refused one, a
// failed registry call takes its neutral value and a failed progress report is
// ignored; the last two are logged at Warn.
#pragma once

#include <memory>

#include "data_stream/outgoing/delegates.h"
#include "ffi/types_gen.h"

namespace zv::ffi {

std::shared_ptr<ds::OutgoingDataStreamManagerDelegate> outgoing_delegate_for(
    std::shared_ptr<OutgoingDataStreamManagerDelegate> host);
std::shared_ptr<ds::RemoteParticipantRegistryDelegate> registry_for(
    std::shared_ptr<RemoteParticipantRegistryDelegate> host);
std::shared_ptr<ds::StreamProgressDelegate> progress_for(std::shared_ptr<StreamProgressDelegate> host);

}  // namespace zv::ffi
