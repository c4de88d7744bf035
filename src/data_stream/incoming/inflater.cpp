#include "data_stream/incoming/inflater.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace zv::ds {
namespace {

using Kind = StreamError::Kind;

}  // namespace

StreamInflater::StreamInflater(uint64_t limit, uint64_t cap, bool text)
    : decoder_(kNoOutputLimit, INFLATE_STEP_SIZE), limit_(limit), cap_(cap), text_(text) {}

Status<StreamError> StreamInflater::fail(StreamError e) {
  failed_ = true;
  return Err(std::move(e));
}

void StreamInflater::next_buffer(size_t from) {
  // Never more than the stream may still produce, plus the step that finds it
  // went past.
  const uint64_t room = limit_ - std::min(produced_, limit_) + INFLATE_STEP_SIZE;
  const size_t kept = used_ - from;
  std::optional<Bytes::Uninit> next;
  reserved_ = false;
  if (buffer_.bytes.size() != 0) {
    // Past the first buffer, the rest of the stream goes into one buffer when
    // it fits a small one, else into a reservation.
    if (kept + room <= kMaxBuffer)
      next = Bytes::uninitialized(kept + static_cast<size_t>(room));
    else if ((next = Bytes::reserved(static_cast<size_t>(std::min<uint64_t>(kept + room, kMaxReservation)))))
      reserved_ = true;
  }
  if (!next) {
    // Never more than twice the last buffer.
    next = Bytes::uninitialized(kept + static_cast<size_t>(std::min<uint64_t>(room, next_size_)));
    next_size_ = std::min(next_size_ * 2, kMaxBuffer);
  }
  if (kept != 0) std::memcpy(next->data, buffer_.data + from, kept);
  buffer_ = std::move(*next);
  start_ -= from;
  used_ = kept;
}

Status<StreamError> StreamInflater::write(std::span<const uint8_t> input, std::vector<Bytes>& out) {
  if (failed_) return Err(StreamError::of(Kind::Decompression));
  const size_t first = out.size();
  auto failed = [&](StreamError e) {
    out.resize(first);
    return fail(std::move(e));
  };
  // The output of this input not yet handed out starts here, in the current buffer.
  size_t piece = start_;
  for (;;) {
    if (used_ == buffer_.bytes.size()) {
      // The first buffer moves whole when this write is all it holds, so a
      // stream that outgrows it still ends up in one allocation (a buffer this
      // small is never a reservation).
      const bool whole = piece == 0 && buffer_.bytes.size() <= kFirstBuffer;
      if (!whole && start_ > piece) out.push_back(buffer_.bytes.slice(piece, start_ - piece));
      next_buffer(whole ? 0 : start_);
      piece = 0;
    }
    const size_t step = std::min(buffer_.bytes.size() - used_, INFLATE_STEP_SIZE);
    auto r = decoder_.step(input, std::span<uint8_t>(buffer_.data + used_, step));
    if (!r.ok()) return failed(StreamError::of(Kind::Decompression));
    input = input.subspan(r->consumed);
    produced_ += r->produced;
    if (produced_ > limit_) return failed(StreamError::of(produced_ > cap_ ? Kind::PayloadTooLarge : Kind::LengthExceeded));
    used_ += r->produced;

    size_t ready = used_;
    if (text_) {
      if (auto e = utf8_check(std::span<const uint8_t>(buffer_.data + start_, used_ - start_))) {
        // A sequence cut off by the end of the output waits; any other is invalid.
        if (e->error_len != 0) return failed(StreamError::utf8(utf8_error_text(*e)));
        ready = start_ + e->valid_up_to;  // at most 3 bytes wait: a character cut off after its first bytes
      }
    }
    start_ = ready;
    const bool more_output = r->produced == step;
    if (decoder_.finished() || (!more_output && (input.empty() || r->consumed == 0))) break;
  }
  if (start_ > piece) {
    // A stream that ended well short of its only buffer is copied out, so a
    // reader holding many small streams does not hold a buffer for each (a
    // reservation holds only what was written).
    if (decoder_.finished() && piece == 0 && !reserved_ && start_ * 2 < buffer_.bytes.size())
      out.push_back(Bytes::copy_from(std::span<const uint8_t>(buffer_.data, start_)));
    else
      out.push_back(buffer_.bytes.slice(piece, start_ - piece));
  }
  return Unit{};
}

Status<StreamError> StreamInflater::check_end() const {
  if (!decoder_.finished()) return Err(StreamError::of(Kind::Decompression));
  if (carry_size() != 0) {
    Utf8Error e{0, 0};
    return Err(StreamError::utf8(utf8_error_text(e)));
  }
  return Unit{};
}

}  // namespace zv::ds
