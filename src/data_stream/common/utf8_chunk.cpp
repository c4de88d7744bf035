/*
 * Walks a borrowed text by shrinking the remaining view from its front, so the text's storage must
 * outlive the chunks.
 */
#include "data_stream/common/utf8_chunk.h"

#include <stdexcept>
#include <utility>


namespace zv::ds {

Utf8Chunks::Utf8Chunks(std::string_view text, size_t chunk_size) : rest_(text), chunk_size_(chunk_size) {
  if (chunk_size < 4) throw std::invalid_argument("chunk_size must be at least 4 due to utf8 encoding rules");
}

std::optional<std::string_view> Utf8Chunks::next() {
  if (rest_.empty()) return std::nullopt;
  if (rest_.size() <= chunk_size_) return std::exchange(rest_, {});
  auto continuation = [](char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; };
  // With chunk_size 4 and "abcé", byte 4 is the second byte of é, so the cut moves back to 3.
  size_t cut = chunk_size_;
  while (cut > 0 && continuation(rest_[cut])) --cut;
  if (cut == 0) cut = chunk_size_;
  std::string_view chunk = rest_.substr(0, cut);
  rest_.remove_prefix(cut);
  return chunk;
}

}  // namespace zv::ds
