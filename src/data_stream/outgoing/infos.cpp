/*
 * Copies what a stream's header announced into the info handed back to the sender: common_fields
 * fills what text and byte streams share, and text_info and byte_info add the rest.
 */
#include "data_stream/outgoing/infos.h"

namespace zv::ds {
namespace {

template <class Info>
Info common_fields(const OutgoingStreamInfo& info) {
  Info out;
  out.id = info.id;
  out.topic = info.topic;
  out.timestamp_ms = info.timestamp_ms;
  out.total_length = info.total_length;
  out.attributes = info.attributes;
  out.mime_type = info.mime_type;
  return out;
}

}  // namespace

TextStreamInfo text_info(const OutgoingStreamInfo& info, const proto::TextHeader& h,
                         const std::optional<std::string>& reply_to) {
  auto t = common_fields<TextStreamInfo>(info);
  t.operation_type = h.operation_type;
  t.version = h.version;
  // Taken from the optional, since the header's empty string cannot tell an absent reply id from
  // an empty one.
  t.reply_to_stream_id = reply_to;
  t.attached_stream_ids = h.attached_stream_ids;
  t.generated = h.generated;
  return t;
}

ByteStreamInfo byte_info(const OutgoingStreamInfo& info) {
  auto b = common_fields<ByteStreamInfo>(info);
  b.name = info.name;
  return b;
}

}  // namespace zv::ds
