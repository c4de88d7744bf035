/*
 * Builds the display text of the data-track errors by switching on the stored kind or reason.
 * Fixed cases return a constant sentence, while cases that carry detail add or return the stored
 * text.
 */
#include "datatrack/errors.h"

namespace zv::datatrack {

std::string PublishError::display() const {
  switch (kind) {
    case Kind::NotAllowed: return "Data track publishing unauthorized";
    case Kind::DuplicateName: return "Track name already taken";
    case Kind::InvalidName: return "Track name invalid";
    case Kind::Timeout: return "Publish data track timed-out";
    case Kind::LimitReached: return "Data track publication limit reached";
    case Kind::Disconnected: return "Room disconnected";
    // The schema field has meaning only for this kind; of() and internal() fill it with
    // Incompatible as a filler.
    case Kind::InvalidSchema: return schema.display();
    case Kind::Internal: return message;
  }
  // Reached only when kind holds a value outside the enum; the text is then empty.
  return {};
}

std::string DataTrackSubscribeError::display() const {
  switch (kind) {
    case Kind::Unpublished: return "The track has been unpublished and is no longer available";
    case Kind::Timeout: return "Request to subscribe to data track timed-out";
    case Kind::Disconnected: return "Cannot subscribe to data track when disconnected";
    case Kind::Internal: return message;
  }
  return {};
}

std::string display(PushFrameErrorReason reason) {
  switch (reason) {
    case PushFrameErrorReason::TrackUnpublished: return "Track is no longer published";
    case PushFrameErrorReason::QueueFull: return "Frame was dropped due to the pipeline queue being full";
  }
  return {};
}

std::string HandleSignalResponseError::display() const {
  switch (kind) {
    // A decoder text of "bad tag" gives "Response decoding failed: bad tag"; Internal below adds
    // no prefix.
    case Kind::Decode: return "Response decoding failed: " + message;
    case Kind::EmptyMessage: return "Response container has no message";
    case Kind::UnsupportedType: return "Unsupported response type in this context";
    case Kind::Internal: return message;
  }
  return {};
}

}  // namespace zv::datatrack
