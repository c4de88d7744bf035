// Track identity and the core track info that a manager's descriptor and the
// track objects share.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "datatrack/packet.h"
#include "datatrack/schema.h"

namespace zv::datatrack {

struct DataTrackSidError {
  std::string display() const { return "Invalid data track SID"; }
  friend bool operator==(const DataTrackSidError&, const DataTrackSidError&) = default;
};

// A data-track SID: a string that begins with "DTR_".
class DataTrackSid {
 public:
  static Result<DataTrackSid, DataTrackSidError> try_from(std::string sid);
  // The shortest SID the rule admits: the start of records read field by field.
  DataTrackSid() : sid_("DTR_") {}

  const std::string& str() const { return sid_; }

  friend bool operator==(const DataTrackSid&, const DataTrackSid&) = default;
  friend auto operator<=>(const DataTrackSid&, const DataTrackSid&) = default;

 private:
  explicit DataTrackSid(std::string s) : sid_(std::move(s)) {}
  std::string sid_;
};

// A SID behind a read-write lock: a republish replaces it while other threads read it.
class SharedSid {
 public:
  explicit SharedSid(DataTrackSid sid) : sid_(std::move(sid)) {}
  SharedSid(const SharedSid& o) : sid_(o.get()) {}
  SharedSid& operator=(const SharedSid& o) {
    if (this != &o) set(o.get());
    return *this;
  }

  DataTrackSid get() const {
    std::shared_lock lock(mu_);
    return sid_;
  }
  void set(DataTrackSid sid) {
    std::unique_lock lock(mu_);
    sid_ = std::move(sid);
  }

 private:
  mutable std::shared_mutex mu_;
  DataTrackSid sid_;
};

// The options of a publish request.
struct PublishOptions {
  std::string name;
  std::optional<DataTrackSchemaId> schema{};
  std::optional<DataTrackFrameEncoding> frame_encoding{};

  friend bool operator==(const PublishOptions&, const PublishOptions&) = default;
};

// Why a protocol track description cannot be used.
struct TrackInfoError {
  enum class Kind : uint8_t { InvalidHandle, UnsupportedE2ee, InvalidSid };
  Kind kind = Kind::InvalidSid;
  TrackHandleError handle{};    // InvalidHandle
  std::string e2ee_type{};      // UnsupportedE2ee: the encryption case name

  // The TrackHandleError text, "Unsupported E2EE type: {}" or "Invalid data track SID".
  std::string display() const;
  friend bool operator==(const TrackInfoError&, const TrackInfoError&) = default;
};

// Core track info, shared between a manager's descriptor and the track object.
struct DataTrackInfo {
  std::string name;
  std::optional<DataTrackFrameEncoding> frame_encoding;
  SharedSid sid;
  std::optional<DataTrackSchemaId> schema;
  TrackHandle handle;
  bool uses_e2ee = false;
};

}  // namespace zv::datatrack

template <>
struct std::hash<zv::datatrack::DataTrackSid> {
  size_t operator()(const zv::datatrack::DataTrackSid& s) const noexcept {
    return std::hash<std::string>()(s.str());
  }
};
