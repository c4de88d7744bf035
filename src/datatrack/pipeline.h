// The receive pipeline of one subscription: reassembles frames from the
// subscription's packets, decrypts complete frames when the track uses
// end-to-end encryption, and hands each frame on for delivery.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "datatrack/depacketizer.h"
#include "datatrack/e2ee.h"
#include "datatrack/frame.h"
#include "datatrack/packet.h"

namespace zv::datatrack {

// Shared between a track's descriptor (writer) and its pipelines (readers, on
// every packet).
struct PipelineOptions {
  std::atomic<uint32_t> max_partial_frames{1};  // never 0
};

class RemoteTrackPipeline {
 public:
  // `decryption` is set only when the track uses end-to-end encryption and the
  // manager has a provider.
  RemoteTrackPipeline(std::shared_ptr<DecryptionProvider> decryption, std::string publisher_identity,
                      std::shared_ptr<const PipelineOptions> options);

  // Takes one packet of the subscription, in arrival order. Returns the frame it
  // completes, decrypted, if any; drops and decryption failures are logged.
  std::optional<DataTrackFrame> process_packet(DataTrackPacket packet);

 private:
  Depacketizer depacketizer_;
  std::shared_ptr<DecryptionProvider> decryption_;
  std::string publisher_identity_;
  std::shared_ptr<const PipelineOptions> options_;
};

}  // namespace zv::datatrack
