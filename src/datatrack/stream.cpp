#include "datatrack/stream.h"

namespace zv::datatrack {

async::awaitable<std::optional<DataTrackFrame>> DataTrackStream::next() {
  auto frames = co_await frames_.lock();
  for (;;) {
    auto r = co_await frames->recv();
    if (r.ok()) co_return std::move(r).value();
    if (r.error().kind == async::broadcast::RecvError::Kind::Closed) co_return std::nullopt;
    // Lagged: the missed frames are gone; the next recv gives the oldest one held.
  }
}

}  // namespace zv::datatrack
