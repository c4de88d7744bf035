// Options of the outgoing sends and streams; absent fields take the core's
// defaults (a new stream id, the MIME type of the kind, compression allowed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_stream/common/framing.h"
#include "data_stream/outgoing/delegates.h"

namespace zv::ds {

// send_bytes and send_file.
struct SendByteOptions {
  std::string topic;
  AttributeMap attributes;
  // Empty stands for every remote participant, so all of them count when support for compression
  // and the single packet is checked.
  Destinations destination_identities;
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  // When absent, send_bytes announces "unknown" and send_file the last path component, or an empty
  // name if that is not UTF-8.
  std::optional<std::string> name;
  // Absent counts as true, which permits compression but does not force it; false rules it out.
  std::optional<bool> compress;
  std::optional<std::string> sender_identity;
  std::shared_ptr<StreamProgressDelegate> progress;
};

// send_text.
struct SendTextOptions {
  std::string topic;
  AttributeMap attributes;
  Destinations destination_identities;
  std::optional<std::string> id;
  std::optional<OperationType> operation_type;
  std::optional<int32_t> version;
  std::optional<std::string> reply_to_stream_id;
  // Any entry here keeps the text out of the single-packet form.
  std::vector<std::string> attached_stream_ids;
  std::optional<bool> generated;
  std::optional<bool> compress;
  std::optional<std::string> sender_identity;
  std::shared_ptr<StreamProgressDelegate> progress;
};

// stream_text.
struct StreamTextOptions {
  std::string topic;
  AttributeMap attributes;
  Destinations destination_identities;
  std::optional<std::string> id;
  std::optional<OperationType> operation_type;
  std::optional<int32_t> version;
  // Absent goes out as an empty string in the header but stays absent in the writer's info.
  std::optional<std::string> reply_to_stream_id;
  std::vector<std::string> attached_stream_ids;
  std::optional<bool> generated;
  std::optional<std::string> sender_identity;
  // Announced as given, since no payload exists yet to measure when the header goes out.
  std::optional<uint64_t> total_length;
};

// stream_bytes.
struct StreamByteOptions {
  std::string topic;
  AttributeMap attributes;
  Destinations destination_identities;
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  std::optional<std::string> name;
  std::optional<uint64_t> total_length;
  std::optional<std::string> sender_identity;
};

}  // namespace zv::ds
