// The path of outgoing packets: a request channel without a capacity limit and
// the forwarder task that hands each request's packets to the host, one request
// at a time, in arrival order.
#pragma once

#include <memory>
#include <vector>

#include "async/cancel.h"
#include "async/mpsc.h"
#include "async/oneshot.h"
#include "base/result.h"
#include "data_stream/common/error.h"
#include "data_stream/outgoing/delegates.h"
#include "protocol/messages.h"

namespace zv::ds {

// A non-empty list of packets in sending order; the reply says whether the host
// took them.
struct PacketRequest {
  std::vector<proto::DataPacket> packets;
  async::oneshot::Sender<bool> reply;
};

using PacketRequestSender = async::mpsc::UnboundedSender<PacketRequest>;
using PacketRequestReceiver = async::mpsc::Receiver<PacketRequest>;

// Queues one request and waits for its reply: SendFailed when the host refused
// the packets, Internal when no reply can come (the forwarder is gone).
async::awaitable<Status<StreamError>> request_response_call(PacketRequestSender& requests,
                                                           std::vector<proto::DataPacket> packets);

// Queues one request whose reply nobody waits for.
void send_without_reply(PacketRequestSender& requests, std::vector<proto::DataPacket> packets);

// The forwarder: encodes each request's packets, awaits the host's
// on_packets_available and replies. A host failure is a refused delivery and
// never ends the loop. When `token` fires, a delivery in progress is abandoned
// (the host's pending call dropped) and it, and every request still queued,
// gets no reply.
async::awaitable<void> run_forwarder(std::shared_ptr<OutgoingDataStreamManagerDelegate> delegate,
                                     PacketRequestReceiver requests, async::CancellationToken token);

}  // namespace zv::ds
