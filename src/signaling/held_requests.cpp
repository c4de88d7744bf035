#include "signaling/held_requests.h"

#include <utility>

#include "base/log.h"

namespace zv::signaling {

namespace {
constexpr std::string_view kTarget = "zorvane_signaling";
}  // namespace

boost::asio::awaitable<void> HeldRequests::hold(proto::SignalRequest request) {
  auto held = co_await list_.lock();
  held->push_back(std::move(request));
}

boost::asio::awaitable<void> HeldRequests::flush(const SignalStream& stream) {
  auto held = co_await list_.lock();
  while (!held->empty()) {
    // A copy goes to the writer: cancelled while it waits for room, nothing was queued.
    auto handed = co_await stream.hand_over(held->front());
    if (!handed) co_return;
    // The writer has it now: whoever stops waiting for the answer, it is never sent again.
    proto::SignalRequest request = std::move(held->front());
    held->pop_front();
    auto sent = co_await handed->answer();
    if (sent) continue;
    if (sent.error().kind() == SignalSessionError::Kind::SendError) {
      // The writer ended with it unsent.
      held->push_front(std::move(request));
      co_return;
    }
    ZV_ERROR(kTarget, "failed to send queued signal: {}", sent.error().display());
    co_return;
  }
}

}  // namespace zv::signaling
