#include "data_stream/incoming/inflater.h"

#include <cstring>
#include <optional>

#include "base/utf8.h"

namespace zv::ds {
namespace {

using Kind = StreamError::Kind;

// A piece much smaller than its block is copied out, so a reader that holds
// many small pieces does not hold a whole block for each.
Bytes piece_of(const Bytes& block, size_t len) {
  if (len * 2 < block.size()) return Bytes::copy_from(block.span().first(len));
  return block.slice(0, len);
}

}  // namespace

StreamInflater::StreamInflater(uint64_t limit, uint64_t cap, bool text)
    : decoder_(kNoOutputLimit, INFLATE_STEP_SIZE), limit_(limit), cap_(cap), text_(text) {}

Status<StreamError> StreamInflater::fail(StreamError e) {
  failed_ = true;
  return Err(std::move(e));
}

Status<StreamError> StreamInflater::write(std::span<const uint8_t> input, std::vector<Bytes>& out) {
  if (failed_) return Err(StreamError::of(Kind::Decompression));
  const size_t first = out.size();
  auto failed = [&](StreamError e) {
    out.resize(first);
    return fail(std::move(e));
  };
  // The block being filled: the carry, then one step of output.
  std::optional<Bytes::Uninit> block;
  for (;;) {
    if (!block) block = Bytes::uninitialized(sizeof carry_ + INFLATE_STEP_SIZE);
    uint8_t* p = block->data;
    std::memcpy(p, carry_, carry_len_);
    auto r = decoder_.step(input, std::span<uint8_t>(p + carry_len_, INFLATE_STEP_SIZE));
    if (!r.ok()) return failed(StreamError::of(Kind::Decompression));
    input = input.subspan(r->consumed);
    produced_ += r->produced;
    if (produced_ > limit_) return failed(StreamError::of(produced_ > cap_ ? Kind::PayloadTooLarge : Kind::LengthExceeded));

    const size_t len = carry_len_ + r->produced;
    size_t ready = len;
    if (text_) {
      if (auto e = utf8_check(std::span<const uint8_t>(p, len))) {
        // A sequence cut off by the end of the block waits; any other is invalid.
        if (e->error_len != 0) return failed(StreamError::utf8(utf8_error_text(*e)));
        ready = e->valid_up_to;
      }
      carry_len_ = len - ready;  // at most 3: a character cut off after its first bytes
      std::memcpy(carry_, p + ready, carry_len_);
    }
    if (ready > 0) {
      out.push_back(piece_of(block->bytes, ready));
      block.reset();
    }
    const bool more_output = r->produced == INFLATE_STEP_SIZE;
    if (decoder_.finished() || (!more_output && (input.empty() || r->consumed == 0))) return Unit{};
  }
}

Status<StreamError> StreamInflater::check_end() const {
  if (!decoder_.finished()) return Err(StreamError::of(Kind::Decompression));
  if (carry_len_ != 0) {
    Utf8Error e{0, 0};
    return Err(StreamError::utf8(utf8_error_text(e)));
  }
  return Unit{};
}

}  // namespace zv::ds
