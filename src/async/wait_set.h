// WaitSet: a changing set of waits that one loop can select on with its input.
//
// `add(wait)` runs the wait as a task (on the calling thread's runtime, else the
// core one) and queues its value when it finishes; `next()` yields the values in
// the order the waits finished. The values go through an unbounded channel, so a
// loop that selects `next()` against its other inputs loses none. Destroying the
// set cancels every wait still pending and drops the values not yet taken.
// Cancellation: a cancelled next() takes nothing; the value stays queued.
#pragma once

#include <optional>
#include <utility>

#include "async/cancel.h"
#include "async/mpsc.h"
#include "async/select.h"
#include "async/task.h"

namespace zv::async {

template <class T>
class WaitSet {
 public:
  WaitSet() {
    auto [tx, rx] = mpsc::unbounded_channel<T>();
    tx_ = std::move(tx);
    rx_.emplace(std::move(rx));
  }
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet() { stop_.cancel(); }

  // Starts `wait`; its value is queued for next() when it finishes. A wait that
  // ends with an exception queues nothing.
  void add(awaitable<T> wait) {
    spawn(run(stop_, tx_.downgrade(), std::move(wait)));
  }

  // The value of the next wait to finish. Never ends while the set lives: select
  // it against the loop's other inputs.
  awaitable<std::optional<T>> next() { return rx_->recv(); }

  // A queued value, without waiting.
  std::optional<T> try_next() {
    auto r = rx_->try_recv();
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }

 private:
  static awaitable<void> run(CancellationToken stop, mpsc::WeakUnboundedSender<T> out, awaitable<T> wait) {
    auto r = co_await select(stop.cancelled(), std::move(wait));
    if (r.index() != 1) co_return;
    if (auto tx = out.upgrade()) (void)tx->send(std::move(std::get<1>(r)));
  }

  CancellationToken stop_;
  mpsc::UnboundedSender<T> tx_;
  std::optional<mpsc::Receiver<T>> rx_;
};

}  // namespace zv::async
