// The records that describe a data stream to its sender and its reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "data_stream/common/error.h"
#include "protocol/messages.h"

namespace zv::ds {

using OperationType = proto::OperationType;
using AttributeMap = std::map<std::string, std::string>;

// A stream's attribute map, shared between the stream's owner and the holders of
// its info; readers take snapshots under the read lock.
class SharedAttributes {
 public:
  explicit SharedAttributes(AttributeMap m = {}) : map_(std::move(m)) {}
  AttributeMap snapshot() const {
    std::shared_lock lock(mu_);
    return map_;
  }
  // Adds or replaces each entry of `more`.
  void merge(const AttributeMap& more) {
    std::unique_lock lock(mu_);
    for (const auto& [k, v] : more) map_[k] = v;
  }

 private:
  mutable std::shared_mutex mu_;
  AttributeMap map_;
};

// Fields in the order the host sees them.
struct TextStreamInfo {
  std::string id;
  std::string topic;
  int64_t timestamp_ms = 0;
  std::optional<uint64_t> total_length;
  AttributeMap attributes;
  std::string mime_type;
  OperationType operation_type = OperationType::Create;
  int32_t version = 0;
  std::optional<std::string> reply_to_stream_id;
  std::vector<std::string> attached_stream_ids;
  bool generated = false;
  EncryptionType encryption_type = EncryptionType::None;
  friend bool operator==(const TextStreamInfo&, const TextStreamInfo&) = default;
};

struct ByteStreamInfo {
  std::string id;
  std::string topic;
  int64_t timestamp_ms = 0;
  std::optional<uint64_t> total_length;
  AttributeMap attributes;
  std::string mime_type;
  std::string name;
  EncryptionType encryption_type = EncryptionType::None;
  friend bool operator==(const ByteStreamInfo&, const ByteStreamInfo&) = default;
};

// Bytes received or sent so far, counted before compression.
struct StreamProgress {
  uint64_t bytes_processed = 0;
  std::optional<uint64_t> bytes_total;
  friend bool operator==(const StreamProgress&, const StreamProgress&) = default;
};

}  // namespace zv::ds
