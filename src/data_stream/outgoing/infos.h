// The infos a sender returns, built from what its header announced.
#pragma once

#include <optional>
#include <string>

#include "data_stream/common/framing.h"

namespace zv::ds {

ByteStreamInfo byte_info(const OutgoingStreamInfo& info);
TextStreamInfo text_info(const OutgoingStreamInfo& info, const proto::TextHeader& header,
                         const std::optional<std::string>& reply_to_stream_id);

}  // namespace zv::ds
