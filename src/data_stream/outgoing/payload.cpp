/*
 * Wraps a text as shared bytes and cuts a payload into chunk-sized slices that point into the same
 * storage.
 */
#include "data_stream/outgoing/payload.h"

#include <memory>

#include "data_stream/common/constants.h"
#include "data_stream/common/utf8_chunk.h"

namespace zv::ds {

Bytes bytes_of(std::string text) {
  if (text.empty()) return {};
  auto owner = std::make_shared<std::string>(std::move(text));
  // The pointer is taken after the move, because a short string's characters can change address
  // when it is moved.
  const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
  size_t n = owner->size();
  return Bytes(std::shared_ptr<const void>(std::move(owner)), p, n);
}

std::vector<Bytes> cut_payload(const Bytes& payload, bool text) {
  std::vector<Bytes> pieces;
  if (!text) {
    pieces.reserve(payload.size() / STREAM_CHUNK_SIZE + 1);
    for (size_t off = 0; off < payload.size(); off += STREAM_CHUNK_SIZE)
      pieces.push_back(payload.slice(off, STREAM_CHUNK_SIZE));
    return pieces;
  }
  Utf8Chunks chunks(payload.view(), STREAM_CHUNK_SIZE);
  while (auto c = chunks.next()) {
    // The offset comes from pointer distance, so the chunk views have to lie within the payload.
    size_t off = static_cast<size_t>(c->data() - payload.view().data());
    pieces.push_back(payload.slice(off, c->size()));
  }
  return pieces;
}

}  // namespace zv::ds
