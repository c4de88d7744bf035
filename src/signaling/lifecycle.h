// SignalLifecycleState: the six-state machine that owns a session's open
// SignalStream. Every change of the link goes through one synchronous step under
// the session's write lock; a step either moves to a new state and hands back the
// stream the old state held (the caller closes it) or rejects the input unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signaling/signal_stream.h"

namespace zv::signaling {

class SignalLifecycleInput {
 public:
  enum class Kind : uint8_t {
    ConnectComplete,    // stream
    ConnectFailed,
    Reconnect,
    ReconnectComplete,  // stream
    ReconnectFailed,
    Reconnected,
    TransportFailed,
    Close,
    CloseComplete,
  };

  static SignalLifecycleInput connect_complete(SignalStream s) { return {Kind::ConnectComplete, std::move(s)}; }
  static SignalLifecycleInput reconnect_complete(SignalStream s) { return {Kind::ReconnectComplete, std::move(s)}; }
  // One of the inputs without a stream.
  static SignalLifecycleInput plain(Kind k) { return {k, std::nullopt}; }

  Kind kind() const { return kind_; }
  // The stream of ConnectComplete and ReconnectComplete, taken out.
  std::optional<SignalStream> take_stream() { return std::exchange(stream_, std::nullopt); }

  // The name, with "(SignalStream)" for the two that carry a stream.
  std::string debug() const;

 private:
  friend class SignalLifecycleState;
  SignalLifecycleInput(Kind k, std::optional<SignalStream> s) : kind_(k), stream_(std::move(s)) {}

  Kind kind_;
  std::optional<SignalStream> stream_;
};

std::string_view kind_name(SignalLifecycleInput::Kind kind);

class SignalLifecycleState {
 public:
  enum class Kind : uint8_t { Connecting, Connected, Reconnecting, Offline, Disconnecting, Closed };

  // Accepted: `stream` is what the old state held (or none). Rejected: `input`
  // is the input handed back unchanged, with its stream.
  struct Step {
    bool accepted = false;
    std::optional<SignalStream> stream;
    std::optional<SignalLifecycleInput> input;
  };

  // A fresh machine, in Connecting.
  SignalLifecycleState() = default;

  // Moves by the transition table; a rejection leaves the state unchanged and
  // is logged at Debug "ignoring signal lifecycle input {} in state {}".
  Step step(SignalLifecycleInput input);

  Kind kind() const { return kind_; }
  // The stream held in Connected and in Reconnecting once the resume was answered.
  const SignalStream* stream() const { return stream_ ? &*stream_ : nullptr; }
  // Connected, or Reconnecting with a stream.
  bool is_connected() const {
    return kind_ == Kind::Connected || (kind_ == Kind::Reconnecting && stream_);
  }

  // "Connecting", "Connected(SignalStream)", "Reconnecting(None)",
  // "Reconnecting(Some(SignalStream))", "Offline", "Disconnecting", "Closed".
  std::string debug() const;

 private:
  Kind kind_ = Kind::Connecting;
  std::optional<SignalStream> stream_;
};

std::string_view kind_name(SignalLifecycleState::Kind kind);

}  // namespace zv::signaling
