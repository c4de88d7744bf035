// The exported signalling objects: each wraps exactly one of the session's own.
#pragma once

#include <utility>

#include "signaling/session.h"

namespace zv::ffi {

class SignalSession {
 public:
  explicit SignalSession(signaling::SignalSession session) : session(std::move(session)) {}
  // Releasing the last handle destroys it, which cancels the session token.
  signaling::SignalSession session;
};

class SignalEventQueue {
 public:
  SignalEventQueue(signaling::SessionEventReceiver events, async::CancellationToken token)
      : queue(std::move(events), std::move(token)) {}
  signaling::SignalEventQueue queue;
};

}  // namespace zv::ffi
