#include "signaling/signal_stream.h"

#include <utility>

#include "async/cancel.h"
#include "async/deadline.h"
#include "async/select.h"
#include "base/log.h"
#include "net/self_test.h"
#include "signaling/auth.h"

namespace zv::signaling {

namespace {

constexpr std::string_view kTarget = "zorvane_signaling::signal_stream";

using detail::WriterItem;
using Responses = async::mpsc::UnboundedSender<std::unique_ptr<proto::SignalResponse>>;

// Sends requests in queue order, one at a time. Ends after Close, once every
// sender is gone, or after a failed send; on the way out it refuses what is still
// queued (their senders see SendError), stops the reader and closes the
// connection, waiting at most kCloseBudget for the host.
boost::asio::awaitable<void> writer_task(async::mpsc::Receiver<WriterItem> queue,
                                         std::shared_ptr<net::WsConnection> connection, Duration send_timeout,
                                         async::CancellationToken stop) {
  const async::DropGuard stop_on_exit = stop.drop_guard();
  // The send bound: one deadline for the writer's life, set for each send and
  // cleared after it, so a send that wins its race leaves no timer to cancel.
  async::Deadline bound;
  for (;;) {
    std::optional<WriterItem> item = co_await queue.recv();
    if (!item || !item->request) break;
    const Bytes frame = proto::encode(*item->request);
    // A host send that never completes is dropped when the bound passes. The send
    // starts first, so one that is done at once wins even against a bound of zero.
    bound.set_after(send_timeout.to_chrono());
    auto sent = co_await async::select(connection->send(frame), bound.wait());
    bound.clear();
    Status<net::TransportError> outcome =
        sent.index() == 0 ? std::move(std::get<0>(sent)) : Err(net::TransportError::timeout());
    if (outcome) {
      (void)item->reply.send(Unit{});
      continue;
    }
    (void)item->reply.send(Err(SignalSessionError::from_transport(outcome.error())));
    break;
  }
  queue.close();
  while (queue.try_recv()) {
  }
  stop.cancel();
  // A host close that never completes is given up (its HostFuture freed) after the budget.
  (void)co_await async::timeout(connection->close(), SignalStream::kCloseBudget);
}

// Receives frames until the peer or transport closes, recv fails or the writer
// has stopped; then asks the writer to close. Ending drops the response sender.
boost::asio::awaitable<void> reader_task(async::mpsc::Sender<WriterItem> queue,
                                         std::shared_ptr<net::WsConnection> connection, Responses responses,
                                         async::CancellationToken stop) {
  for (;;) {
    auto next = co_await async::select(connection->recv(), stop.cancelled());
    if (next.index() == 1) break;
    auto& received = std::get<0>(next);
    if (!received) {
      ZV_ERROR(kTarget, "websocket recv error: {}", received.error().debug());
      break;
    }
    if (!*received) break;
    auto decoded = proto::decode<proto::SignalResponse>(**received);
    if (!decoded) {
      ZV_ERROR(kTarget, "failed to decode SignalResponse: {}", decoded.error().display());
      continue;
    }
    if (decoded->message.index() == 0) continue;
    (void)responses.send(std::make_unique<proto::SignalResponse>(std::move(decoded).value()));
  }
  (void)co_await queue.send(WriterItem::close());
}

}  // namespace

boost::asio::awaitable<Status<SignalSessionError>> SignalStream::HandedOver::answer() {
  auto reply = co_await reply_.recv();
  if (!reply) co_return Err(SignalSessionError::send_error());
  co_return std::move(reply).value();
}

// Not coroutines: the queue is copied when the call is made, so the stream may
// be moved or dropped before the returned awaitable first runs.
boost::asio::awaitable<Result<SignalStream::HandedOver, SignalSessionError>> SignalStream::hand_over(
    proto::SignalRequest request) const {
  return hand_over_impl(queue_, std::move(request));
}

boost::asio::awaitable<Status<SignalSessionError>> SignalStream::send(proto::SignalRequest request) const {
  return send_impl(queue_, std::move(request));
}

boost::asio::awaitable<Result<SignalStream::HandedOver, SignalSessionError>> SignalStream::hand_over_impl(
    async::mpsc::Sender<detail::WriterItem> queue, proto::SignalRequest request) {
  // Named values, not a structured binding or a temporary inside the co_await:
  // g++ 12 mishandles both across a suspension.
  auto reply_channel = async::oneshot::channel<Status<SignalSessionError>>();
  WriterItem item{std::move(request), std::move(reply_channel.first)};
  auto queued = co_await queue.send(std::move(item));
  if (!queued) co_return Err(SignalSessionError::send_error());
  co_return HandedOver(std::move(reply_channel.second));
}

boost::asio::awaitable<Status<SignalSessionError>> SignalStream::send_impl(async::mpsc::Sender<detail::WriterItem> queue,
                                                                            proto::SignalRequest request) {
  auto handed = co_await hand_over_impl(std::move(queue), std::move(request));
  if (!handed) co_return Err(std::move(handed).error());
  co_return co_await handed->answer();
}

SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&& o) noexcept {
  if (this != &o) {
    reader_.abort();
    writer_.abort();
    queue_ = std::move(o.queue_);
    reader_ = std::move(o.reader_);
    writer_ = std::move(o.writer_);
  }
  return *this;
}
// A stream dropped without close (the value of an operation that finished after
// it lost a race, or a close whose caller went away) must not leave its link
// behind, whatever the host's calls do: both tasks are aborted.
SignalStream::~SignalStream() {
  reader_.abort();
  writer_.abort();
}

boost::asio::awaitable<Result<SignalStream::Opened, SignalSessionError>> SignalStream::connect(
    net::Url url, std::string token, Duration connect_timeout, std::shared_ptr<net::WsClient> client) {
  ZV_INFO(kTarget, "connecting to {}", net::redacted_url(url));
  auto headers = authorization_headers(token);
  if (!headers) co_return Err(std::move(headers).error());
  if (!client) co_return Err(SignalSessionError::transport_not_configured());

  auto connected = co_await async::timeout(
      client->connect(url.href(), std::move(headers).value(), connect_timeout.as_millis()),
      connect_timeout.to_chrono());
  if (!connected) co_return Err(SignalSessionError::timeout("signal connection timed out"));
  auto result = std::move(connected).value();
  if (!result) co_return Err(SignalSessionError::from_transport(result.error()));
  std::shared_ptr<net::WsConnection> connection = std::move(result->connection);
  if (!connection) co_return Err(SignalSessionError::connection("connect returned no connection"));
  co_return start(std::move(connection), connect_timeout);
}

SignalStream::Opened SignalStream::start(std::shared_ptr<net::WsConnection> connection, Duration send_timeout) {
  auto [queue_tx, queue_rx] = async::mpsc::channel<WriterItem>(kWriterQueueCapacity);
  auto [responses_tx, responses_rx] = async::mpsc::unbounded_channel<std::unique_ptr<proto::SignalResponse>>();
  async::CancellationToken stop;
  async::Runtime& rt = async::core_runtime();
  SignalStream stream;
  stream.writer_ = async::spawn(rt, writer_task(std::move(queue_rx), connection, send_timeout, stop));
  stream.reader_ = async::spawn(rt, reader_task(queue_tx, std::move(connection), std::move(responses_tx), stop));
  stream.queue_ = std::move(queue_tx);
  return Opened{std::move(stream), std::move(responses_rx)};
}

boost::asio::awaitable<void> SignalStream::close(SignalStream stream) {
  if (!stream.writer_) co_return;  // moved from
  const auto deadline = std::chrono::steady_clock::now() + kCloseBudget;
  // A queue left full in front of a hung writer gets no Close; the abort below ends it.
  (void)co_await async::timeout(stream.queue_.send(WriterItem::close()), kCloseBudget);
  stream.queue_ = {};
  stream.reader_.abort();
  (void)co_await stream.reader_.join();
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto joined = co_await async::timeout(stream.writer_.join(), left);
  if (!joined) {
    stream.writer_.abort();
    (void)co_await stream.writer_.join();
  }
}

}  // namespace zv::signaling
