// Library objects that the delegates hand to the host. Their exported methods
// come with the data-stream and data-track exports.
#pragma once

#include <utility>

#include "data_stream/incoming/reader.h"

namespace zv::ffi {

// The exported readers carry the incoming manager's readers.
class ByteStreamReader {
 public:
  explicit ByteStreamReader(ds::ByteStreamReader r) : reader(std::move(r)) {}
  ds::ByteStreamReader reader;
};
class TextStreamReader {
 public:
  explicit TextStreamReader(ds::TextStreamReader r) : reader(std::move(r)) {}
  ds::TextStreamReader reader;
};

}  // namespace zv::ffi
