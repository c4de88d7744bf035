#include "data_stream/outgoing/request.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/select.h"

namespace zv::ds {
namespace {

// A failed call of the host's method, whatever it throws, counts as a refused
// delivery; only the cancellation of the wait goes on up.
async::awaitable<bool> deliver(OutgoingDataStreamManagerDelegate& delegate, std::vector<Bytes> packets) {
  try {
    auto r = co_await delegate.on_packets_available(std::move(packets));
    co_return r.ok();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return false;
}

}  // namespace

async::awaitable<Status<StreamError>> request_response_call(PacketRequestSender& requests,
                                                           std::vector<proto::DataPacket> packets) {
  auto [reply_tx, reply_rx] = async::oneshot::channel<bool>();
  if (!requests.send(PacketRequest{std::move(packets), std::move(reply_tx)}).ok())
    co_return Err(StreamError::of(StreamError::Kind::Internal));
  auto reply = co_await reply_rx.recv();
  if (!reply.ok()) co_return Err(StreamError::of(StreamError::Kind::Internal));
  if (!*reply) co_return Err(StreamError::of(StreamError::Kind::SendFailed));
  co_return Unit{};
}

void send_without_reply(PacketRequestSender& requests, std::vector<proto::DataPacket> packets) {
  auto [reply_tx, reply_rx] = async::oneshot::channel<bool>();
  (void)requests.send(PacketRequest{std::move(packets), std::move(reply_tx)});
}

async::awaitable<void> run_forwarder(std::shared_ptr<OutgoingDataStreamManagerDelegate> delegate,
                                     PacketRequestReceiver requests, async::CancellationToken token) {
  for (;;) {
    auto next = co_await async::select_random(token.cancelled(), requests.recv());
    if (next.index() == 0) break;
    auto request = std::move(std::get<1>(next));
    if (!request) break;
    std::vector<Bytes> encoded;
    encoded.reserve(request->packets.size());
    for (const auto& p : request->packets) encoded.push_back(proto::encode(p));
    request->packets.clear();
    // The token comes first so that it wins when both are ready.
    auto delivered = co_await async::select(token.cancelled(), deliver(*delegate, std::move(encoded)));
    if (delivered.index() == 0) break;
    (void)request->reply.send(std::get<1>(delivered));
  }
  // Leaving drops the receiver and with it every queued request: their senders
  // see no reply, and later requests cannot be queued.
}

}  // namespace zv::ds
