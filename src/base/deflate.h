// Compression over zlib: raw deflate (RFC 1951, no wrapper) and gzip (RFC 1952),
// one-shot and streaming. Levels follow zlib: 0 (store) to 9, or -1 for zlib's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zv {

struct CompressError {
  enum class Kind : uint8_t {
    Setup,        // the stream could not be initialised (bad level, no memory)
    Corrupt,      // the compressed input is not a valid stream
    Truncated,    // the input ended before the end of the stream
    TrailingData, // bytes follow the end of the stream
    TooLarge,     // the output would exceed the caller's limit
  };
  Kind kind;
  std::string message;  // zlib's description where it gave one

  friend bool operator==(const CompressError&, const CompressError&) = default;
  std::string display() const;
};

inline constexpr size_t kNoOutputLimit = std::numeric_limits<size_t>::max();

Result<std::vector<uint8_t>, CompressError> deflate_raw(std::span<const uint8_t> data, int level = 6);
Result<std::vector<uint8_t>, CompressError> gzip_compress(std::span<const uint8_t> data, int level = 6);

// Decompress a whole stream; the input must hold exactly one complete stream.
// `max_output` bounds the decompressed size (TooLarge when it would be exceeded).
Result<std::vector<uint8_t>, CompressError> inflate_raw(std::span<const uint8_t> data,
                                                        size_t max_output = kNoOutputLimit);
Result<std::vector<uint8_t>, CompressError> gunzip(std::span<const uint8_t> data,
                                                   size_t max_output = kNoOutputLimit);

// Incremental raw-deflate compressor writing into an in-memory buffer.
class RawDeflateEncoder {
 public:
  explicit RawDeflateEncoder(int level = 6);  // throws std::invalid_argument for a bad level
  ~RawDeflateEncoder();
  RawDeflateEncoder(RawDeflateEncoder&&) noexcept;
  RawDeflateEncoder& operator=(RawDeflateEncoder&&) noexcept;

  // Compresses `data`, appending whatever output zlib releases to output().
  void write(std::span<const uint8_t> data);
  // Ends the stream; all remaining output goes to output(). Later writes are refused.
  void finish();
  bool finished() const;

  // Output produced so far and not yet taken.
  std::vector<uint8_t>& output();
  std::vector<uint8_t> take_output();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Incremental raw-deflate decompressor. Input is fed in pieces; each write
// appends everything that input decodes to, in steps of `step` bytes of output.
class RawInflateDecoder {
 public:
  // `max_output`: total decompressed bytes allowed over the life of the stream.
  explicit RawInflateDecoder(size_t max_output = kNoOutputLimit, size_t step = 16384);
  ~RawInflateDecoder();
  RawInflateDecoder(RawInflateDecoder&&) noexcept;
  RawInflateDecoder& operator=(RawInflateDecoder&&) noexcept;

  // Decodes `data` and appends the output to `out`. After an error the decoder
  // stays failed and every later write returns the same error.
  Status<CompressError> write(std::span<const uint8_t> data, std::vector<uint8_t>& out);

  // One bounded step: decodes from `input` into `out`, writing at most out.size()
  // bytes, and says how much of each it used. Nothing of `input` is kept once it
  // returns, so the caller passes the unused rest again. More output may be
  // pending while `produced == out.size()`; otherwise the input is used up or the
  // stream has ended. The step size and limit of the constructor do not apply.
  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
  };
  Result<Step, CompressError> step(std::span<const uint8_t> input, std::span<uint8_t> out);
  // True once the end-of-stream block has been decoded.
  bool finished() const;
  // Total decompressed bytes so far.
  uint64_t total_out() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zv
