/*
 * Drives zlib in two ways. The one-shot functions run a whole buffer through a local z_stream and
 * differ just in the window argument that selects raw deflate or gzip. The streaming classes keep
 * their z_stream in a heap-allocated State between calls. In both, the buffer pointers are set
 * again before zlib runs, because output vectors can reallocate as they grow. The decoders tell a
 * finished stream apart from trailing data and from an output limit that was passed.
 */
#include "base/deflate.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include <zlib.h>

namespace zv {
namespace {

constexpr int kRawWindow = -15;      // raw deflate, 32 KiB window
constexpr int kGzipWindow = 15 + 16;  // gzip wrapper
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 16384;

bool valid_level(int level) { return level == Z_DEFAULT_COMPRESSION || (level >= 0 && level <= 9); }

// zlib leaves msg null for many failures, hence the fallback text. The message is copied into the
// error, so it outlives the stream.
CompressError zerr(CompressError::Kind kind, const z_stream& z, const char* fallback) {
  return CompressError{kind, z.msg ? z.msg : fallback};
}

// zlib counts in uInt; feed large inputs in pieces.
constexpr size_t kMaxAvail = 1u << 30;

// Feeds the input in pieces of at most kMaxAvail and loops until zlib reports the end of the
// stream. Empty input goes straight to Z_FINISH and still yields a complete, valid stream.
Result<std::vector<uint8_t>, CompressError> compress_all(std::span<const uint8_t> data, int level, int window) {
  if (!valid_level(level)) return Err(CompressError{CompressError::Kind::Setup, "invalid compression level"});
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return Err(zerr(CompressError::Kind::Setup, z, "deflate initialisation failed"));
  std::vector<uint8_t> out;
  // The bound covers the first piece, so inputs up to kMaxAvail normally fit without growing;
  // larger ones rely on the doubling in the loop.
  out.resize(deflateBound(&z, static_cast<uLong>(std::min<size_t>(data.size(), kMaxAvail))) + 16);
  size_t in_pos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      size_t take = std::min(data.size() - in_pos, kMaxAvail);
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = static_cast<uInt>(take);
      in_pos += take;
    }
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    size_t room = std::min(out.size() - z.total_out, kMaxAvail);
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(room);
    // Z_FINISH may be passed only once the last piece has been handed over, since zlib accepts no
    // new input after it. Z_BUF_ERROR is tolerated below because the next round supplies more
    // room.
    rc = deflate(&z, in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      CompressError e = zerr(CompressError::Kind::Setup, z, "deflate failed");
      deflateEnd(&z);
      return Err(std::move(e));
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes one stream into a growing buffer. Failures are stored in `error` and leave the loop by
// break, so that inflateEnd runs on every path after a successful init.
Result<std::vector<uint8_t>, CompressError> inflate_all(std::span<const uint8_t> data, size_t max_output,
                                                        int window) {
  z_stream z{};
  if (inflateInit2(&z, window) != Z_OK)
    return Err(zerr(CompressError::Kind::Setup, z, "inflate initialisation failed"));
  std::vector<uint8_t> out;
  size_t in_pos = 0;
  size_t produced = 0;
  int rc = Z_OK;
  std::optional<CompressError> error;
  while (true) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      size_t take = std::min(data.size() - in_pos, kMaxAvail);
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = static_cast<uInt>(take);
      in_pos += take;
    }
    if (produced == out.size()) {
      // The buffer may reach one byte past the limit, which is what lets an oversized stream be
      // noticed. With max_output 100 the first allocation is 101 bytes, and filling the last one
      // means TooLarge. For kNoOutputLimit the comparison is false, so the +1 cannot wrap.
      size_t grow = std::max(out.size() * 2, std::max(kChunk, data.size() * 2));
      // Never allocate far beyond what the limit allows.
      if (max_output < grow) grow = std::max(max_output + 1, produced + 1);
      out.resize(grow);
    }
    size_t room = std::min(out.size() - produced, kMaxAvail);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (produced > max_output) {
      error = CompressError{CompressError::Kind::TooLarge, "decompressed data exceeds the limit"};
      break;
    }
    if (rc == Z_STREAM_END) {
      // Input can be left over in the current piece or in pieces not yet handed to zlib. A second
      // gzip member after the first also counts as trailing data.
      if (z.avail_in != 0 || in_pos < data.size())
        error = CompressError{CompressError::Kind::TrailingData, "data after the end of the stream"};
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      error = zerr(CompressError::Kind::Corrupt, z, "invalid compressed data");
      break;
    }
    if (rc == Z_MEM_ERROR) {
      error = zerr(CompressError::Kind::Setup, z, "out of memory");
      break;
    }
    // Z_OK or Z_BUF_ERROR: progress stalls only when the input is used up.
    if (z.avail_in == 0 && in_pos == data.size() && z.avail_out != 0) {
      error = CompressError{CompressError::Kind::Truncated, "unexpected end of compressed data"};
      break;
    }
  }
  inflateEnd(&z);
  if (error) return Err(std::move(*error));
  out.resize(produced);
  return out;
}

}  // namespace

std::string CompressError::display() const {
  switch (kind) {
    case Kind::Setup:
      return "compressor failure: " + message;
    case Kind::Corrupt:
      return "corrupt deflate stream: " + message;
    case Kind::Truncated:
      return "unexpected end of compressed data";
    case Kind::TrailingData:
      return "data after the end of the compressed stream";
    case Kind::TooLarge:
      return "decompressed data exceeds the limit";
  }
  return message;
}

Result<std::vector<uint8_t>, CompressError> deflate_raw(std::span<const uint8_t> data, int level) {
  return compress_all(data, level, kRawWindow);
}
Result<std::vector<uint8_t>, CompressError> gzip_compress(std::span<const uint8_t> data, int level) {
  return compress_all(data, level, kGzipWindow);
}
Result<std::vector<uint8_t>, CompressError> inflate_raw(std::span<const uint8_t> data, size_t max_output) {
  return inflate_all(data, max_output, kRawWindow);
}
Result<std::vector<uint8_t>, CompressError> gunzip(std::span<const uint8_t> data, size_t max_output) {
  return inflate_all(data, max_output, kGzipWindow);
}

// ---- RawDeflateEncoder ----

struct RawDeflateEncoder::State {
  // zlib's internal state points back to its z_stream, so the struct must stay at one address.
  // Moving the encoder moves just the pointer to State.
  z_stream z{};
  std::vector<uint8_t> out;
  bool finished = false;
  // Also runs when the constructor throws before deflateInit2; zlib rejects the zeroed stream with
  // an error code and frees nothing.
  ~State() { deflateEnd(&z); }

  // Appends to `out` one chunk at a time, trimming each to what zlib wrote. With Z_FINISH it runs
  // until Z_STREAM_END; with Z_NO_FLUSH it returns once all input is consumed, so no pointer into
  // the caller's data is needed later.
  void run(std::span<const uint8_t> data, int flush) {
    size_t pos = 0;
    while (true) {
      if (z.avail_in == 0 && pos < data.size()) {
        size_t take = std::min(data.size() - pos, kMaxAvail);
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = static_cast<uInt>(take);
        pos += take;
      }
      size_t old = out.size();
      out.resize(old + kChunk);
      z.next_out = out.data() + old;
      z.avail_out = static_cast<uInt>(kChunk);
      // The requested flush applies once the last piece is in; earlier pieces go in with
      // Z_NO_FLUSH.
      int f = pos == data.size() ? flush : Z_NO_FLUSH;
      int rc = deflate(&z, f);
      out.resize(old + kChunk - z.avail_out);
      if (rc == Z_STREAM_END) return;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error(z.msg ? z.msg : "deflate failed");
      // Done with this call once all input is in and zlib left output room unused.
      if (f == Z_NO_FLUSH && z.avail_in == 0 && pos == data.size() && z.avail_out != 0) return;
    }
  }
};

RawDeflateEncoder::RawDeflateEncoder(int level) : s_(std::make_unique<State>()) {
  if (!valid_level(level)) throw std::invalid_argument("invalid compression level");
  if (deflateInit2(&s_->z, level, Z_DEFLATED, kRawWindow, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}
RawDeflateEncoder::~RawDeflateEncoder() = default;
// A moved-from encoder has no State, so it may only be destroyed or assigned to.
RawDeflateEncoder::RawDeflateEncoder(RawDeflateEncoder&&) noexcept = default;
RawDeflateEncoder& RawDeflateEncoder::operator=(RawDeflateEncoder&&) noexcept = default;

// zlib buffers input internally, so a short write may add nothing to output() until a later write
// or finish().
void RawDeflateEncoder::write(std::span<const uint8_t> data) {
  if (s_->finished) throw std::logic_error("write after finish");
  if (data.empty()) return;
  s_->run(data, Z_NO_FLUSH);
}
void RawDeflateEncoder::finish() {
  if (s_->finished) return;
  s_->run({}, Z_FINISH);
  // Set after run(), so a finish that throws does not mark the stream as ended.
  s_->finished = true;
}
bool RawDeflateEncoder::finished() const { return s_->finished; }
std::vector<uint8_t>& RawDeflateEncoder::output() { return s_->out; }
// Leaves an empty buffer behind. Encoding can go on, since run() appends to whatever `out` then
// holds.
std::vector<uint8_t> RawDeflateEncoder::take_output() { return std::exchange(s_->out, {}); }

// ---- RawInflateDecoder ----

struct RawInflateDecoder::State {
  z_stream z{};
  size_t max_output;
  size_t step;
  // Counts output from both write() and step(), but only write() compares it with max_output.
  uint64_t total = 0;
  bool finished = false;
  std::optional<CompressError> error;
  ~State() { inflateEnd(&z); }
};

RawInflateDecoder::RawInflateDecoder(size_t max_output, size_t step) : s_(std::make_unique<State>()) {
  s_->max_output = max_output;
  // A step of zero would give write() no room to decode into, so it falls back to kChunk.
  s_->step = step == 0 ? kChunk : step;
  if (inflateInit2(&s_->z, kRawWindow) != Z_OK) throw std::bad_alloc();
}
RawInflateDecoder::~RawInflateDecoder() = default;
RawInflateDecoder::RawInflateDecoder(RawInflateDecoder&&) noexcept = default;
RawInflateDecoder& RawInflateDecoder::operator=(RawInflateDecoder&&) noexcept = default;

Result<RawInflateDecoder::Step, CompressError> RawInflateDecoder::step(std::span<const uint8_t> input,
                                                                        std::span<uint8_t> out) {
  State& s = *s_;
  if (s.error) return Err(*s.error);
  // Records the error before returning it, which makes the failure permanent for step() and
  // write() alike.
  auto fail = [&](CompressError e) -> Result<Step, CompressError> {
    s.error = e;
    return Err(std::move(e));
  };
  if (s.finished) {
    if (!input.empty()) return fail({CompressError::Kind::TrailingData, "data after the end of the stream"});
    return Step{};
  }
  // Lengths are capped to fit zlib's uInt, so very large spans take several calls.
  const size_t in_len = std::min(input.size(), kMaxAvail);
  const size_t out_len = std::min(out.size(), kMaxAvail);
  s.z.next_in = const_cast<Bytef*>(input.data());
  s.z.avail_in = static_cast<uInt>(in_len);
  s.z.next_out = out.data();
  s.z.avail_out = static_cast<uInt>(out_len);
  int rc = inflate(&s.z, Z_NO_FLUSH);
  Step st{in_len - s.z.avail_in, out_len - s.z.avail_out};
  // The buffers belong to the caller and may be gone by the next call. zlib keeps the history it
  // needs in its own window.
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.z.next_out = nullptr;
  s.z.avail_out = 0;
  s.total += st.produced;
  if (rc == Z_STREAM_END) {
    s.finished = true;
    // Compared with the full input size, not the capped in_len, so bytes beyond the cap also count
    // as trailing data.
    if (st.consumed != input.size())
      return fail({CompressError::Kind::TrailingData, "data after the end of the stream"});
    return st;
  }
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail(zerr(CompressError::Kind::Corrupt, s.z, "invalid compressed data"));
  if (rc == Z_MEM_ERROR) return fail(zerr(CompressError::Kind::Setup, s.z, "out of memory"));
  // Z_BUF_ERROR: no progress was possible (no input, or no room); not an error.
  return st;
}

// Repeats step() with fresh room at the end of `out` until the input is used up and zlib has
// nothing pending.
Status<CompressError> RawInflateDecoder::write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  State& s = *s_;
  if (s.error) return Err(*s.error);
  for (;;) {
    size_t old = out.size();
    out.resize(old + s.step);
    auto r = step(data, std::span<uint8_t>(out).subspan(old));
    if (!r.ok()) {
      // Drops the output of the failing step; what earlier steps appended stays in `out`.
      out.resize(old);
      return Err(r.error());
    }
    out.resize(old + r->produced);
    data = data.subspan(r->consumed);
    // Checked after the step has been appended, so on TooLarge `out` already holds the bytes that
    // crossed the limit.
    if (s.total > s.max_output) {
      s.error = CompressError{CompressError::Kind::TooLarge, "decompressed data exceeds the limit"};
      return Err(*s.error);
    }
    // A step filled to the brim may have more behind it, so even with no input left the loop goes
    // round again until one comes back short.
    if (s.finished || (data.empty() && r->produced < s.step)) return Unit{};
    if (r->consumed == 0 && r->produced == 0) return Unit{};  // zlib can make no progress
  }
}

// Running out of input is not an error in step() or write(), so a false result after the last
// piece is how a caller detects a truncated stream.
bool RawInflateDecoder::finished() const { return s_->finished; }
uint64_t RawInflateDecoder::total_out() const { return s_->total; }

}  // namespace zv
