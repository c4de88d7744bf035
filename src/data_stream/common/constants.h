// Sizes shared by both directions of data streams.
#pragma once

#include <cstddef>

namespace zv::ds {

// Largest encoded size of a header packet: 15000 fits, 15001 does not.
inline constexpr size_t DATA_PACKET_SIZE_LIMIT = 15000;
// Payload bytes per chunk; only the last chunk of a stream may be shorter.
inline constexpr size_t STREAM_CHUNK_SIZE = 15000;

}  // namespace zv::ds
