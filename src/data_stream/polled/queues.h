// Pulled queues: delegates implemented inside the library for hosts that cannot
// take calls on foreign threads. The managers push into them; the host pulls.
// Each queue holds both ends of its channels, so only its own close ends the
// pulls; a closed queue still hands out what it holds, then answers none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/cancel.h"
#include "async/lock.h"
#include "async/mpsc.h"
#include "async/wait.h"
#include "async/watch.h"
#include "base/bytes.h"
#include "data_stream/incoming/delegate.h"
#include "data_stream/outgoing/delegates.h"

namespace zv::ds {

inline constexpr uint64_t QUEUE_BACKLOG_WARNING_COUNT = 1024;

// A stream opened by a remote participant; exactly one reader is set.
struct OpenedStream {
  std::string identity;
  std::optional<ByteStreamReader> byte_reader;
  std::optional<TextStreamReader> text_reader;
};

struct ClosedStream {
  std::string stream_id;
  std::string identity;
  friend bool operator==(const ClosedStream&, const ClosedStream&) = default;
};

namespace detail {

// One pulled queue: an unbounded channel whose receiver is pulled under an
// async mutex, a count of items pushed and not yet pulled, and a close token.
template <class T>
class PulledQueue {
 public:
  explicit PulledQueue(const char* name);

  // Queues `v` unless the queue was closed; warns when the backlog reaches
  // QUEUE_BACKLOG_WARNING_COUNT. Returns whether it was queued.
  bool push(T v);
  // The next item, or none once closed and drained.
  async::awaitable<std::optional<T>> next();
  // The next item and every further one already queued; none once closed and drained.
  async::awaitable<std::optional<std::vector<T>>> next_all();
  // Refuses every later push; a push that was under way has landed when it returns.
  void close();
  bool closed() const { return token_.is_cancelled(); }
  uint64_t pending() const { return pending_.load(std::memory_order_acquire); }
  // Waits until fewer than `count` items are pending: true, or false once closed.
  async::awaitable<bool> wait_below(uint64_t count);

 private:
  using Channel = std::pair<async::mpsc::UnboundedSender<T>, async::mpsc::Receiver<T>>;
  PulledQueue(const char* name, Channel ch);
  async::awaitable<std::optional<T>> first(async::mpsc::Receiver<T>& rx);
  void pulled(uint64_t n);

  const char* name_;
  async::mpsc::UnboundedSender<T> tx_;
  async::Mutex<async::mpsc::Receiver<T>> rx_;
  std::atomic<uint64_t> pending_{0};
  async::watch::Sender<uint64_t> pulls_;  // the pending count, sent whenever items are pulled
  async::CancellationToken token_;
  std::mutex close_mu_;  // orders each push's closed check and send against close()
};

}  // namespace detail

// Stands in for the incoming manager's delegate. After close, the opened and
// closed streams pushed are dropped (a dropped reader ends its stream at the
// manager's next delivery), so a queue nobody pulls keeps no stream alive.
class IncomingStreamQueue final : public IncomingDataStreamManagerDelegate {
 public:
  IncomingStreamQueue();
  ~IncomingStreamQueue() override;

  void on_byte_stream_opened(ByteStreamReader reader, std::string identity) override;
  void on_text_stream_opened(TextStreamReader reader, std::string identity) override;
  void on_stream_closed(std::string stream_id, std::string identity) override;

  async::awaitable<std::optional<OpenedStream>> next_opened_stream();
  async::awaitable<std::optional<ClosedStream>> next_closed_stream();
  // Wakes pending pulls; what is still queued is handed out before none.
  void close();

 private:
  std::unique_ptr<detail::PulledQueue<OpenedStream>> opened_;
  std::unique_ptr<detail::PulledQueue<ClosedStream>> closed_;
};

// Stands in for the outgoing manager's delegate. A delivery completes once its
// packets are queued while fewer than QUEUE_BACKLOG_WARNING_COUNT are pending,
// else when the host has pulled below that; it fails once the queue is closed.
class OutgoingPacketQueue final : public OutgoingDataStreamManagerDelegate {
 public:
  OutgoingPacketQueue();
  ~OutgoingPacketQueue() override;

  async::awaitable<Status<PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) override;

  // Every packet queued, in order, once at least one is; none once closed and drained.
  async::awaitable<std::optional<std::vector<Bytes>>> next_packets();
  void close();

 private:
  std::unique_ptr<detail::PulledQueue<Bytes>> packets_;
};

}  // namespace zv::ds
