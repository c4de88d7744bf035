/*
 * Turns the packets of one subscription into frames for its streams. handle_packet passes each
 * packet to process_packet, which feeds the depacketizer, decrypts a completed frame if a provider
 * is set, and returns it for broadcasting. Partial frames live in the depacketizer between calls,
 * so packets must come in one at a time.
 */
#include "datatrack/pipeline.h"

#include "base/log.h"

namespace zv::datatrack {
namespace {
constexpr const char* kTarget = "zorvane_datatrack::remote::pipeline";
}

RemoteTrackPipeline::RemoteTrackPipeline(std::shared_ptr<DecryptionProvider> decryption,
                                         std::string publisher_identity,
                                         std::shared_ptr<const PipelineOptions> options,
                                         async::broadcast::Sender<DataTrackFrame> frames)
    : decryption_(std::move(decryption)),
      publisher_identity_(std::move(publisher_identity)),
      options_(std::move(options)),
      frames_(std::move(frames)) {}

void RemoteTrackPipeline::handle_packet(DataTrackPacket packet) {
  auto frame = process_packet(std::move(packet));
  if (!frame) return;
  if (auto sent = frames_.send(std::move(*frame)); !sent.ok())
    ZV_DEBUG("zorvane_datatrack::remote::manager", "Cannot send frame to subscribers: {}", sent.error().display());
}

std::optional<DataTrackFrame> RemoteTrackPipeline::process_packet(DataTrackPacket packet) {
  // Loaded anew for each packet, so a changed limit applies from the next one on. Relaxed order is
  // enough because no other data depends on it.
  const size_t max = options_->max_partial_frames.load(std::memory_order_relaxed);
  DepacketizerResult r = depacketizer_.push(std::move(packet), max);
  // A drop does not end the call, since the same result is still checked for a completed frame.
  if (r.drop) ZV_DEBUG(kTarget, "{}", r.drop->display());
  if (!r.frame) return std::nullopt;

  CompleteFrame& frame = *r.frame;
  if (decryption_) {
    // With a provider set, a frame that lacks metadata has no IV or key index to decrypt with and
    // is discarded.
    if (!frame.e2ee) {
      ZV_ERROR(kTarget, "Missing E2EE meta");
      return std::nullopt;
    }
    EncryptedPayload encrypted{std::move(frame.payload), frame.e2ee->iv, frame.e2ee->key_index};
    auto plain = decryption_->decrypt(std::move(encrypted), publisher_identity_);
    if (!plain.ok()) {
      ZV_ERROR(kTarget, "{}", plain.error().display());
      return std::nullopt;
    }
    frame.payload = std::move(plain).value();
  }
  return DataTrackFrame{std::move(frame.payload), frame.user_timestamp};
}

}  // namespace zv::datatrack
