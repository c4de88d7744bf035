// The frames of one subscription as the application reads them.
#pragma once

#include <optional>

#include "async/broadcast.h"
#include "async/lock.h"
#include "datatrack/frame.h"

namespace zv::datatrack {

class DataTrackStream {
 public:
  explicit DataTrackStream(async::broadcast::Receiver<DataTrackFrame> frames) : frames_(std::move(frames)) {}

  // The next frame, or nothing once the subscription has ended (every sender of
  // the broadcast is gone). A stream that fell behind skips the frames it missed
  // and goes on with the oldest one still held. Concurrent calls are served one
  // at a time.
  async::awaitable<std::optional<DataTrackFrame>> next();

 private:
  async::Mutex<async::broadcast::Receiver<DataTrackFrame>> frames_;
};

}  // namespace zv::datatrack
