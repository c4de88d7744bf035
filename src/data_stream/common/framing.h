// How the sending side fills DataPackets: the header built from a stream's info,
// chunks and trailers, the header size test and stream ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "data_stream/common/constants.h"
#include "data_stream/common/error.h"
#include "data_stream/common/stream_info.h"
#include "protocol/messages.h"

namespace zv::ds {

// The sender's description of one stream, from which its header is built.
struct OutgoingStreamInfo {
  std::optional<uint64_t> total_length;  // of the uncompressed payload
  std::string id;
  std::string topic;
  std::string mime_type;
  std::optional<Bytes> content;  // the payload of a single-packet send
  std::variant<proto::TextHeader, proto::ByteHeader> content_header;
  AttributeMap attributes;
  int64_t timestamp_ms = 0;
  bool compressed = false;  // content or chunks are raw deflate
  std::string name;         // byte streams: the ByteHeader's name
};

using Destinations = std::vector<std::string>;

proto::Header stream_header_from_info(const OutgoingStreamInfo& info);

// True when a DataPacket holding only `header` and `destinations` encodes to at
// most DATA_PACKET_SIZE_LIMIT bytes (the sender identity is not counted).
bool packet_fits(const proto::Header& header, const Destinations& destinations);

// The header of `info`, with whatever content it holds, must fit: else HeaderTooLarge.
Status<StreamError> check_header_size(const OutgoingStreamInfo& info, const Destinations& destinations);

// Packets with kind 0, sequence 0, empty participant SID and identity.
namespace packet {
proto::DataPacket with_value(proto::Header header, const Destinations& destinations);
proto::DataPacket stream_chunk(const std::string& stream_id, uint64_t chunk_index, Bytes content,
                               const Destinations& destinations);
proto::DataPacket stream_trailer(const std::string& stream_id, std::optional<std::string> reason,
                                 std::optional<AttributeMap> attributes, const Destinations& destinations);
}  // namespace packet

// Sets the sender identity of a packet of a send, when the send has one.
void stamp_sender(proto::DataPacket& p, const std::optional<std::string>& sender_identity);

// A random UUID version 4, hyphenated lower case.
std::string new_stream_id();
// The caller's id when given (an empty one included), else a new one.
std::string stream_id_or_new(const std::optional<std::string>& id);

// Milliseconds since the Unix epoch, from the system clock.
int64_t now_ms();

}  // namespace zv::ds
