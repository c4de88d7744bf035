// Cutting text into chunks at character boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zv::ds {

class Utf8Chunks {
 public:
  // Throws std::invalid_argument for a chunk size below 4.
  Utf8Chunks(std::string_view text, size_t chunk_size);

  // The next chunk, a slice of the text, or nothing once the text is used up.
  // Each chunk holds at most chunk_size bytes and ends on a character boundary;
  // where no boundary lies within reach (bytes that are not UTF-8), the cut is
  // made at chunk_size so that every call makes progress.
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  size_t chunk_size_;
};

}  // namespace zv::ds
