// The receive pipeline of one subscription: reassembles frames from the
// subscription's packets, decrypts complete frames when the track uses
// end-to-end encryption, and broadcasts every frame to the subscription's streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/broadcast.h"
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
                      std::shared_ptr<const PipelineOptions> options,
                      async::broadcast::Sender<DataTrackFrame> frames);

  // Takes one packet of the subscription, in arrival order, and broadcasts the
  // frame it completes, if any. Every failure costs the frame concerned and is
  // only logged.
  void handle_packet(DataTrackPacket packet);

  // `handle_packet` without the broadcast: the frame the packet completes, decrypted.
  std::optional<DataTrackFrame> process_packet(DataTrackPacket packet);

 private:
  Depacketizer depacketizer_;
  std::shared_ptr<DecryptionProvider> decryption_;
  std::string publisher_identity_;
  std::shared_ptr<const PipelineOptions> options_;
  async::broadcast::Sender<DataTrackFrame> frames_;
};

}  // namespace zv::datatrack
