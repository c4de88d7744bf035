// Bytes: an immutable, shared byte string. Copies and slices share one
// allocation; the bytes are freed when the last holder lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv {

// The bytes of a text, and the text of bytes, without copying.
inline std::span<const uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view char_view(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the vector's storage without copying the bytes.
  static Bytes from_vector(std::vector<uint8_t>&& v) {
    if (v.empty()) return {};
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(v));
    const uint8_t* p = owner->data();
    size_t n = owner->size();
    return Bytes(std::shared_ptr<const void>(std::move(owner)), p, n);
  }

  static Bytes copy_from(std::span<const uint8_t> s);
  static Bytes copy_from(std::string_view s) {
    return copy_from(byte_span(s));
  }

  // One allocation of exactly `n` bytes that the caller fills once through the
  // returned pointer before sharing the Bytes.
  struct Uninit;
  static Uninit uninitialized(size_t n);
  // Address space for `n` bytes (at most kMaxReserved), backed by memory only
  // where it is written: a buffer sized for the most that may come costs what
  // it holds, and what is written into it stays one allocation. None when no
  // mapping can be had, or too many are held at once (the caller falls back to
  // `uninitialized`).
  static constexpr size_t kMaxReserved = size_t{1} << 30;
  static std::optional<Uninit> reserved(size_t n);

  // Wraps memory whose lifetime is tied to `owner`.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(size ? data : nullptr), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return char_view(span()); }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  // Sub-range [offset, offset + len), clamped to the bytes held; shares storage.
  Bytes slice(size_t offset, size_t len = SIZE_MAX) const {
    if (offset >= size_) return {};
    len = std::min(len, size_ - offset);
    if (len == 0) return {};
    return Bytes(owner_, data_ + offset, len);
  }

  // Takes `next` onto the end when it directly follows these bytes in the same
  // allocation, without copying; false, changing nothing, otherwise.
  bool extend(const Bytes& next) {
    if (next.empty()) return true;
    if (empty()) {
      *this = next;
      return true;
    }
    if (!owner_ || owner_ != next.owner_ || end() != next.data_) return false;
    size_ += next.size_;
    return true;
  }

  // True when both share one allocation (used by tests to prove zero-copy).
  bool shares_storage_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Bytes::Uninit {
  Bytes bytes;
  uint8_t* data;
};

inline Bytes::Uninit Bytes::uninitialized(size_t n) {
  if (n == 0) return {Bytes(), nullptr};
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  uint8_t* p = buf.get();
  return {Bytes(std::shared_ptr<const void>(std::move(buf), p), p, n), p};
}

inline Bytes Bytes::copy_from(std::span<const uint8_t> s) {
  if (s.empty()) return {};
  auto [b, out] = uninitialized(s.size());
  std::memcpy(out, s.data(), s.size());
  return b;
}

// The pieces in order as one Bytes: a slice when each directly follows the one
// before in one allocation (so a single piece is shared, not copied), else one
// copy. `proj` picks the Bytes out of each element.
template <std::ranges::forward_range R, class Proj = std::identity>
Bytes join_bytes(const R& pieces, Proj proj = {}) {
  Bytes joined;
  size_t total = 0;
  bool adjacent = true;
  for (const auto& p : pieces) {
    const Bytes& b = std::invoke(proj, p);
    total += b.size();
    adjacent = adjacent && joined.extend(b);
  }
  if (adjacent) return joined;
  auto [copy, out] = Bytes::uninitialized(total);
  for (const auto& p : pieces) {
    const Bytes& b = std::invoke(proj, p);
    if (b.empty()) continue;
    std::memcpy(out, b.data(), b.size());
    out += b.size();
  }
  return copy;
}

}  // namespace zv
