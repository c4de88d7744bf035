// A send's payload as the pieces its chunks carry.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace zv::ds {

// The text's bytes without a copy.
Bytes bytes_of(std::string text);

// Consecutive slices of STREAM_CHUNK_SIZE bytes, or for uncompressed text
// (`text`) the chunks of Utf8Chunks. The slices share the payload's storage.
std::vector<Bytes> cut_payload(const Bytes& payload, bool text);

}  // namespace zv::ds
