// What both data-track managers share: the output forwarder that turns outputs
// into delegate calls, the awaited output send that gives way to the shutdown,
// and the shutdown watcher.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "async/cancel.h"
#include "async/mpsc.h"
#include "async/select.h"
#include "base/log.h"

namespace zv::datatrack::actor {

// Hands every output to `deliver`, one at a time and in order, until the token
// fires or every output sender is gone. A delivery that throws anything is logged
// at Warn under `target` and the forwarder goes on.
template <class Output, class Deliver>
async::awaitable<void> forward_outputs(async::mpsc::Receiver<Output> outputs, Deliver deliver,
                                       async::CancellationToken token, const char* target) {
  auto deliver_one = [&](Output out) {
    try {
      deliver(std::move(out));
    } catch (const std::exception& e) {
      ZV_WARN(target, "Delegate call failed: {}", e.what());
    } catch (...) {
      ZV_WARN(target, "Delegate call failed: unknown failure");
    }
  };
  for (;;) {
    if (token.is_cancelled()) co_return;
    if (auto o = outputs.try_recv(); o.ok()) {
      deliver_one(std::move(*o));
      continue;
    }
    auto r = co_await async::select(outputs.recv(), token.cancelled());
    if (r.index() == 1) co_return;
    auto& o = std::get<0>(r);
    if (!o) co_return;  // every output sender is gone
    deliver_one(std::move(*o));
  }
}

// Waits for room in the output channel, or for the shutdown.
template <class Output>
async::awaitable<void> send_output(async::mpsc::Sender<Output>& outputs, Output out,
                                   const async::CancellationToken& token) {
  (void)co_await async::select(outputs.send(std::move(out)), token.cancelled());
}

// Once the token fires, hands `shutdown` to the manager's input as a control
// input (never refused for room) while the manager is still there. The manager
// also waits on the token itself.
template <class WeakInput, class Input>
async::awaitable<void> shutdown_watcher(async::CancellationToken token, WeakInput input, Input shutdown) {
  co_await token.cancelled();
  if (auto tx = input.upgrade()) (void)tx->send_control(std::move(shutdown));
}

}  // namespace zv::datatrack::actor
