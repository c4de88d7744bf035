// Decompression of one incoming raw-deflate stream, bounded by what the stream
// may produce, with the UTF-8 carry of a text stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/deflate.h"
#include "base/result.h"
#include "data_stream/common/error.h"

namespace zv::ds {

// Output bytes decoded per step; the limit is checked after every step.
inline constexpr size_t INFLATE_STEP_SIZE = 16384;

class StreamInflater {
 public:
  // `limit`: the most the stream may produce (its announced length, or the
  // manager's cap); `cap` tells the two failures apart: past the cap is
  // PayloadTooLarge, past a smaller limit LengthExceeded. `text` keeps a
  // character cut off at the end of a block for the next one.
  StreamInflater(uint64_t limit, uint64_t cap, bool text);

  // Decodes `input` in steps of at most INFLATE_STEP_SIZE output bytes and appends the
  // output to `out`: one piece per output buffer it lands in, so usually one
  // (for text, each ends on a character boundary; empty pieces are not added).
  // Successive pieces of one buffer are adjacent slices of it. On failure
  // nothing of this input is to be delivered and the inflater stays failed.
  Status<StreamError> write(std::span<const uint8_t> input, std::vector<Bytes>& out);

  // Bytes decoded so far, before the carry.
  uint64_t produced() const { return produced_; }
  // The deflate stream has ended.
  bool finished() const { return decoder_.finished(); }
  // Checks that the stream ended cleanly: the deflate stream is complete
  // (Decompression) and no cut-off character is left (Utf8).
  Status<StreamError> check_end() const;
  size_t carry_size() const { return used_ - start_; }

  // Up front a stream holds one small buffer, whatever length its header
  // announces. A stream that outgrows it goes on in one buffer for all it may
  // still produce: an allocation when that is at most kMaxBuffer, else
  // reserved address space (at most kMaxReservation) backed only as it is
  // written. So a stream's output stays one allocation and joins without a
  // copy. Where none can be reserved, buffers double up to kMaxBuffer, each
  // cut to what the stream may still produce.
  static constexpr size_t kFirstBuffer = size_t{16} << 10;
  static constexpr size_t kMaxBuffer = size_t{1} << 20;
  static constexpr size_t kMaxReservation = Bytes::kMaxReserved;

 private:
  Status<StreamError> fail(StreamError e);
  // Starts a new output buffer with the bytes [from, used_) of the last one
  // at its start.
  void next_buffer(size_t from);

  RawInflateDecoder decoder_;
  uint64_t limit_;
  uint64_t cap_;
  uint64_t produced_ = 0;
  bool text_;
  bool failed_ = false;
  // The output buffer: bytes [0, start_) are handed out, [start_, used_) are
  // the carry (a cut-off character), the rest is uninitialised.
  Bytes::Uninit buffer_{};
  bool reserved_ = false;
  size_t start_ = 0;
  size_t used_ = 0;
  size_t next_size_ = kFirstBuffer;
};

}  // namespace zv::ds
