/*
 * Builds the packets of an outgoing stream: a header from its info, then chunks, then a trailer.
 * The functions in `packet` start from one base packet that carries the destinations. The header
 * size test encodes a trial packet and measures it, so it depends on the destinations as well as
 * on the header.
 */
#include "data_stream/common/framing.h"

#include <chrono>

#include "base/random.h"

namespace zv::ds {

proto::Header stream_header_from_info(const OutgoingStreamInfo& info) {
  proto::Header h;
  h.stream_id = info.id;
  h.timestamp = info.timestamp_ms;
  h.topic = info.topic;
  h.mime_type = info.mime_type;
  h.total_length = info.total_length;
  // The info carries no encryption type, so the header is marked None whatever the stream.
  h.encryption_type = EncryptionType::None;
  h.attributes = info.attributes;
  if (const auto* t = std::get_if<proto::TextHeader>(&info.content_header)) {
    h.content_header = proto::Header::ContentHeader::TextHeader{*t};
  } else {
    h.content_header = proto::Header::ContentHeader::ByteHeader{std::get<proto::ByteHeader>(info.content_header)};
  }
  // Content placed here makes the receiving manager treat the header as the whole stream: it then
  // expects no chunks or trailer.
  h.inline_content = info.content;
  h.compression = info.compressed ? proto::Header_Compression::RawDeflate : proto::Header_Compression::None;
  return h;
}

bool packet_fits(const proto::Header& header, const Destinations& destinations) {
  proto::DataPacket p;
  // Destinations count towards the limit, so the same header can fit for one recipient and fail
  // for a long list of them.
  p.destination_identities = destinations;
  p.value = proto::DataPacket::Value::Header{header};
  return proto::encoded_len(p) <= DATA_PACKET_SIZE_LIMIT;
}

Status<StreamError> check_header_size(const OutgoingStreamInfo& info, const Destinations& destinations) {
  if (!packet_fits(stream_header_from_info(info), destinations))
    return Err(StreamError::of(StreamError::Kind::HeaderTooLarge));
  return Unit{};
}

namespace packet {
namespace {

proto::DataPacket base(const Destinations& destinations) {
  proto::DataPacket p;
  p.kind = proto::DataPacket_Kind{};
  p.destination_identities = destinations;
  return p;
}

}  // namespace

proto::DataPacket with_value(proto::Header header, const Destinations& destinations) {
  proto::DataPacket p = base(destinations);
  p.value = proto::DataPacket::Value::Header{std::move(header)};
  return p;
}

proto::DataPacket stream_chunk(const std::string& stream_id, uint64_t chunk_index, Bytes content,
                               const Destinations& destinations) {
  proto::DataPacket p = base(destinations);
  proto::Chunk c;
  c.stream_id = stream_id;
  c.chunk_index = chunk_index;
  c.content = std::move(content);
  p.value = proto::DataPacket::Value::Chunk{std::move(c)};
  return p;
}

proto::DataPacket stream_trailer(const std::string& stream_id, std::optional<std::string> reason,
                                 std::optional<AttributeMap> attributes, const Destinations& destinations) {
  proto::DataPacket p = base(destinations);
  proto::Trailer t;
  t.stream_id = stream_id;
  // No reason becomes an empty text, which the receiving side reads as a normal end; a non-empty
  // one ends the reader with AbnormalEnd.
  t.reason = reason.value_or(std::string());
  t.attributes = attributes.value_or(AttributeMap());
  p.value = proto::DataPacket::Value::Trailer{std::move(t)};
  return p;
}

}  // namespace packet

void stamp_sender(proto::DataPacket& p, const std::optional<std::string>& sender_identity) {
  // Without an identity the packet's field is left as it was.
  if (sender_identity) p.participant_identity = *sender_identity;
}

std::string new_stream_id() { return uuid_v4(); }

std::string stream_id_or_new(const std::optional<std::string>& id) { return id ? *id : new_stream_id(); }

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zv::ds
