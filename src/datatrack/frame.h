// One application frame of a data track.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace zv::datatrack {

struct DataTrackFrame {
  Bytes payload;
  // Opaque to the library; carried to the subscribers unchanged.
  std::optional<uint64_t> user_timestamp{};

  friend bool operator==(const DataTrackFrame&, const DataTrackFrame&) = default;
};

}  // namespace zv::datatrack
