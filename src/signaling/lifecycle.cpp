/*
 * Decides how the signalling link moves between its states and who holds its stream. step() checks
 * an input against the current state, then changes state and stream together or changes nothing.
 * It does no I/O: a stream that leaves the state is handed to the caller, who has to deal with it.
 * A reconnect takes two inputs, ReconnectComplete to bring the new stream and Reconnected to put
 * it into use.
 */
#include "signaling/lifecycle.h"

#include <fmt/format.h>

#include "base/log.h"

namespace zv::signaling {

std::string_view kind_name(SignalLifecycleInput::Kind kind) {
  using K = SignalLifecycleInput::Kind;
  switch (kind) {
    case K::ConnectComplete: return "ConnectComplete";
    case K::ConnectFailed: return "ConnectFailed";
    case K::Reconnect: return "Reconnect";
    case K::ReconnectComplete: return "ReconnectComplete";
    case K::ReconnectFailed: return "ReconnectFailed";
    case K::Reconnected: return "Reconnected";
    case K::TransportFailed: return "TransportFailed";
    case K::Close: return "Close";
    case K::CloseComplete: return "CloseComplete";
  }
  return "Unknown";
}

std::string_view kind_name(SignalLifecycleState::Kind kind) {
  using K = SignalLifecycleState::Kind;
  switch (kind) {
    case K::Connecting: return "Connecting";
    case K::Connected: return "Connected";
    case K::Reconnecting: return "Reconnecting";
    case K::Offline: return "Offline";
    case K::Disconnecting: return "Disconnecting";
    case K::Closed: return "Closed";
  }
  return "Unknown";
}

std::string SignalLifecycleInput::debug() const {
  // The stream appears as a fixed text, so only its presence can be read from the log.
  if (stream_) return fmt::format("{}({})", kind_name(kind_), SignalStream::kDebugText);
  return std::string(kind_name(kind_));
}

std::string SignalLifecycleState::debug() const {
  switch (kind_) {
    case Kind::Connected: return fmt::format("Connected({})", SignalStream::kDebugText);
    case Kind::Reconnecting:
      if (stream_) return fmt::format("Reconnecting(Some({}))", SignalStream::kDebugText);
      return "Reconnecting(None)";
    default: return std::string(kind_name(kind_));
  }
}

SignalLifecycleState::Step SignalLifecycleState::step(SignalLifecycleInput input) {
  using S = Kind;
  using I = SignalLifecycleInput::Kind;
  const S from = kind_;
  // Splits Reconnecting into two phases, before and after the new stream has arrived; several
  // rules below depend on it.
  const bool holds = stream_.has_value();
  std::optional<S> to;
  bool hand_back = false;  // the old state's stream goes to the caller
  bool take_input = false; // the input's stream becomes the new state's

  switch (input.kind()) {
    case I::ConnectComplete:
      if (from == S::Connecting) to = S::Connected, take_input = true;
      break;
    case I::ConnectFailed:
      if (from == S::Connecting) to = S::Closed;
      break;
    case I::Reconnect:
      if (from == S::Connected) to = S::Reconnecting, hand_back = true;
      // Closed is not final: a Reconnect leaves it just as it leaves Offline, with no stream to
      // hand back.
      if (from == S::Offline || from == S::Closed) to = S::Reconnecting;
      break;
    case I::ReconnectComplete:
      // A second stream is refused while one is held, and returns to the caller inside the
      // rejected input.
      if (from == S::Reconnecting && !holds) to = S::Reconnecting, take_input = true;
      break;
    case I::ReconnectFailed:
      // The stream handed back is empty when the attempt failed before a new one arrived.
      if (from == S::Reconnecting) to = S::Offline, hand_back = true;
      break;
    case I::Reconnected:
      if (from == S::Reconnecting && holds) to = S::Connected;
      break;
    case I::TransportFailed:
      // While reconnecting without a stream there is no link to lose, so a late failure report
      // from the old link is ignored.
      if (from == S::Connected || (from == S::Reconnecting && holds)) to = S::Offline, hand_back = true;
      break;
    case I::Close:
      // Close is refused while Connecting, and also once Disconnecting or Closed, so a repeated
      // Close has no effect.
      if (from == S::Connected || from == S::Reconnecting) to = S::Disconnecting, hand_back = true;
      if (from == S::Offline) to = S::Disconnecting;
      break;
    case I::CloseComplete:
      if (from == S::Disconnecting) to = S::Closed;
      break;
  }

  Step out;
  if (!to) {
    ZV_DEBUG("zorvane_signaling", "ignoring signal lifecycle input {} in state {}", input.debug(), debug());
    // Moved only after the log line has printed it; the caller gets the input back with any stream
    // it carries.
    out.input.emplace(std::move(input));
    return out;
  }
  out.accepted = true;
  // The exchange really empties stream_. A plain move would leave the optional engaged, and the
  // next step would believe that a stream is still held.
  if (hand_back) out.stream = std::exchange(stream_, std::nullopt);
  if (take_input) stream_ = input.take_stream();
  kind_ = *to;
  return out;
}

}  // namespace zv::signaling
