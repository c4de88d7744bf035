/*
 * Carries one chunked stream from header to trailer. open sends the header and creates the object
 * only once that succeeds; write_chunk then sends one chunk per request, and close sends the
 * trailer. closed_ records that no further trailer is due, and the destructor sends one for a
 * stream that was left open. Writes have to be made one after another, because the chunk index
 * advances only after a successful delivery.
 */
#include "data_stream/outgoing/raw_stream.h"

#include <utility>

namespace zv::ds {

RawStream::RawStream(std::optional<uint64_t> total_length, std::string id, Destinations destinations,
                     std::optional<std::string> sender_identity, PacketRequestSender requests)
    : total_length_(total_length),
      id_(std::move(id)),
      destinations_(std::move(destinations)),
      sender_identity_(std::move(sender_identity)),
      requests_(std::move(requests)) {}

// Moving hands over the duty to send the trailer: with owns_ cleared, the source's destructor does
// nothing, so the stream is not ended early.
RawStream::RawStream(RawStream&& o) noexcept
    : total_length_(o.total_length_),
      next_chunk_index_(o.next_chunk_index_),
      bytes_sent_(o.bytes_sent_),
      id_(std::move(o.id_)),
      destinations_(std::move(o.destinations_)),
      sender_identity_(std::move(o.sender_identity_)),
      requests_(std::move(o.requests_)),
      closed_(o.closed_),
      owns_(std::exchange(o.owns_, false)) {}

RawStream::~RawStream() {
  if (!owns_ || closed_) return;
  auto trailer = packet::stream_trailer(id_, std::nullopt, std::nullopt, destinations_);
  stamp_sender(trailer, sender_identity_);
  std::vector<proto::DataPacket> packets;
  packets.push_back(std::move(trailer));
  // A destructor cannot await, so the trailer is queued with no reply expected and gives no
  // reason.
  send_without_reply(requests_, std::move(packets));
}

async::awaitable<Result<RawStream, StreamError>> RawStream::open(const OutgoingStreamInfo& info,
                                                                 Destinations destinations,
                                                                 std::optional<std::string> sender_identity,
                                                                 PacketRequestSender requests) {
  auto header = packet::with_value(stream_header_from_info(info), destinations);
  stamp_sender(header, sender_identity);
  std::vector<proto::DataPacket> packets;
  packets.push_back(std::move(header));
  auto sent = co_await request_response_call(requests, std::move(packets));
  if (!sent.ok()) co_return Err(std::move(sent.error()));
  co_return RawStream(info.total_length, info.id, std::move(destinations), std::move(sender_identity),
                      std::move(requests));
}

async::awaitable<Status<StreamError>> RawStream::write_chunk(Bytes content) {
  const size_t n = content.size();
  auto chunk = packet::stream_chunk(id_, next_chunk_index_, std::move(content), destinations_);
  stamp_sender(chunk, sender_identity_);
  std::vector<proto::DataPacket> packets;
  packets.push_back(std::move(chunk));
  auto sent = co_await request_response_call(requests_, std::move(packets));
  if (!sent.ok()) {
    // After a failed write the stream is over: close returns AlreadyClosed and the destructor
    // sends no trailer.
    closed_ = true;
    co_return sent;
  }
  bytes_sent_ += n;
  ++next_chunk_index_;
  co_return Unit{};
}

async::awaitable<Status<StreamError>> RawStream::close(std::optional<std::string> reason,
                                                       std::optional<AttributeMap> attributes) {
  if (closed_) co_return Err(StreamError::of(StreamError::Kind::AlreadyClosed));
  auto trailer = packet::stream_trailer(id_, std::move(reason), std::move(attributes), destinations_);
  stamp_sender(trailer, sender_identity_);
  // Set before the await, so a failed or abandoned close does not lead the destructor to send a
  // second trailer.
  closed_ = true;
  std::vector<proto::DataPacket> packets;
  packets.push_back(std::move(trailer));
  co_return co_await request_response_call(requests_, std::move(packets));
}

}  // namespace zv::ds
