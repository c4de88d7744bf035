#include "data_stream/outgoing/infos.h"

namespace zv::ds {

TextStreamInfo text_info(const OutgoingStreamInfo& info, const proto::TextHeader& h,
                         const std::optional<std::string>& reply_to) {
  TextStreamInfo t;
  t.id = info.id;
  t.topic = info.topic;
  t.timestamp_ms = info.timestamp_ms;
  t.total_length = info.total_length;
  t.attributes = info.attributes;
  t.mime_type = info.mime_type;
  t.operation_type = h.operation_type;
  t.version = h.version;
  t.reply_to_stream_id = reply_to;
  t.attached_stream_ids = h.attached_stream_ids;
  t.generated = h.generated;
  return t;
}

ByteStreamInfo byte_info(const OutgoingStreamInfo& info) {
  ByteStreamInfo b;
  b.id = info.id;
  b.topic = info.topic;
  b.timestamp_ms = info.timestamp_ms;
  b.total_length = info.total_length;
  b.attributes = info.attributes;
  b.mime_type = info.mime_type;
  b.name = info.name;
  return b;
}

}  // namespace zv::ds
