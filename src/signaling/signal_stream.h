// SignalStream: one open signal WebSocket. A writer task encodes and sends the
// queued SignalRequests one at a time; a reader task decodes the received frames
// into SignalResponses for whoever holds the response receiver. The stream and
// its receiver are separate values because they have separate owners.
//
// Invariants:
// - The writer's queue (8) is FIFO and the writer sends one request at a time,
//   each host send bounded by the send limit; after a failed send it sends
//   nothing more, refuses what is queued (SendError) and stops the reader.
// - The response channel is unbounded: the reader never waits on its consumer.
// - The connection is shared by the two tasks only and released when both have
//   ended; every host call is given up (its HostFuture freed) when its task ends.
// - Every stream ends its tasks in bounded time: close within kCloseBudget, the
//   writer's own host close within kCloseBudget, a dropped stream at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/mpsc.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "base/result.h"
#include "net/transport.h"
#include "net/url.h"
#include "protocol/messages.h"
#include "signaling/error.h"
#include "signaling/options.h"

namespace zv::signaling {

using ResponseReceiver = async::mpsc::Receiver<std::unique_ptr<proto::SignalResponse>>;

namespace detail {

// What the writer task takes from its queue: a request with its one-shot reply,
// or Close (`reply` empty).
struct WriterItem {
  std::optional<proto::SignalRequest> request;
  async::oneshot::Sender<Status<SignalSessionError>> reply;

  static WriterItem close() { return {}; }
};

}  // namespace detail

class SignalStream {
 public:
  static constexpr size_t kWriterQueueCapacity = 8;
  // What close waits for, in all: room for its Close, then the writer.
  static constexpr std::chrono::seconds kCloseBudget{3};

  struct Opened;

  // Checks the token ("Bearer {}" must be a valid header value), takes `client`
  // (null: TransportNotConfigured) and opens the WebSocket under
  // `connect_timeout`: Timeout "signal connection timed out" when it passes first
  // (the host call wins a tie), else the host's error through from_transport.
  // Each later send of the stream is bounded by the same duration.
  static boost::asio::awaitable<Result<Opened, SignalSessionError>> connect(net::Url url, std::string token,
                                                                           Duration connect_timeout,
                                                                           std::shared_ptr<net::WsClient> client);

  // Creates the writer queue and the response channel and spawns both tasks on
  // the core runtime; the tasks share `connection`. A host send that takes longer
  // than `send_timeout` fails with Timeout "transport timed out".
  static Opened start(std::shared_ptr<net::WsConnection> connection, Duration send_timeout);

  // A request the writer's queue has accepted: from then on it is the writer's,
  // whoever waits for its answer.
  class HandedOver {
   public:
    // The writer's answer: success once the host took the frame, the mapped
    // transport error of a failed send, or SendError when the writer ended with
    // the request still unsent.
    boost::asio::awaitable<Status<SignalSessionError>> answer();

   private:
    friend class SignalStream;
    explicit HandedOver(async::oneshot::Receiver<Status<SignalSessionError>> reply) : reply_(std::move(reply)) {}
    async::oneshot::Receiver<Status<SignalSessionError>> reply_;
  };

  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  // Dropping an open stream without close (its owner gone, a close abandoned by
  // its caller) aborts both tasks: every host call in flight is given up and the
  // connection is released, with nobody waiting for it.
  ~SignalStream();

  // Queues the request, waiting while 8 are pending: SendError when the writer is
  // gone, and then nothing was queued. Cancelled while it waits, it queues nothing.
  // The stream may be moved or closed while the hand-over waits.
  boost::asio::awaitable<Result<HandedOver, SignalSessionError>> hand_over(proto::SignalRequest request) const;

  // hand_over, then the answer.
  boost::asio::awaitable<Status<SignalSessionError>> send(proto::SignalRequest request) const;

  // Asks the writer to close the connection, aborts the reader and waits for the
  // writer: everything within kCloseBudget, after which the writer is aborted.
  // The writer bounds its own wait for the host's close by kCloseBudget too.
  // The response receiver sees its end once its queued responses are read.
  static boost::asio::awaitable<void> close(SignalStream stream);

  // Debug form: the bare word.
  static constexpr std::string_view kDebugText = "SignalStream";

 private:
  SignalStream() = default;
  static boost::asio::awaitable<Result<HandedOver, SignalSessionError>> hand_over_impl(
      async::mpsc::Sender<detail::WriterItem> queue, proto::SignalRequest request);
  static boost::asio::awaitable<Status<SignalSessionError>> send_impl(async::mpsc::Sender<detail::WriterItem> queue,
                                                                      proto::SignalRequest request);

  async::mpsc::Sender<detail::WriterItem> queue_;
  async::JoinHandle<void> reader_;
  async::JoinHandle<void> writer_;
};

struct SignalStream::Opened {
  SignalStream stream;
  ResponseReceiver responses;
};

}  // namespace zv::signaling
