// The infos a sender returns, built from what its header announced.
#pragma once

#include <optional>
#include <string>

#include "data_stream/common/framing.h"

namespace zv::ds {

// The info of a new stream from the fields every options record has: the id
// (or a new one), topic, attributes, and the current time.
template <class Options>
OutgoingStreamInfo info_from(const Options& options, std::string mime_type) {
  OutgoingStreamInfo info;
  info.id = stream_id_or_new(options.id);
  info.topic = options.topic;
  info.mime_type = std::move(mime_type);
  info.attributes = options.attributes;
  info.timestamp_ms = now_ms();
  return info;
}

ByteStreamInfo byte_info(const OutgoingStreamInfo& info);
TextStreamInfo text_info(const OutgoingStreamInfo& info, const proto::TextHeader& header,
                         const std::optional<std::string>& reply_to_stream_id);

}  // namespace zv::ds
