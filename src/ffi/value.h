// Value encoding across the C interface: write/read of nested values and
// lower/lift of top-level values. Integers are big-endian and fixed-width;
// lengths and counts are i32.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/utf8.h"
#include "ffi/buffer.h"

namespace zv::ffi {

// A conversion that failed while lifting a value. `declared` is set when the
// conversion itself produced an error of a declared error type (rare).
struct LiftError {
  std::string text;
  std::shared_ptr<void> declared;
  const void* declared_type = nullptr;  // address of a per-type tag
};

// Raised by writers when a value cannot be encoded (a count above i32).
struct LowerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void lift_fail(std::string text) { throw LiftError{std::move(text), nullptr, nullptr}; }

// Raised for a broken boundary precondition (code 2 with the text).
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Read position over the bytes of a buffer being lifted.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(std::span<const uint8_t> s) : Reader(s.data(), s.size()) {}
  // Reads from a buffer the library owns; Bytes read from it share its storage.
  explicit Reader(ByteVec& src) : p_(src.data()), n_(src.size()), src_(&src) {}

  size_t remaining() const { return n_; }

  void need(size_t k) const {
    if (n_ < k) lift_fail(fmt::format("not enough bytes remaining in buffer ({} < {})", n_, k));
  }
  const uint8_t* take(size_t k) {
    need(k);
    const uint8_t* r = p_;
    p_ += k;
    n_ -= k;
    return r;
  }
  template <class Int>
  Int get_be() {
    const uint8_t* b = take(sizeof(Int));
    std::make_unsigned_t<Int> u = 0;
    for (size_t i = 0; i < sizeof(Int); ++i) u = static_cast<std::make_unsigned_t<Int>>((u << 8) | b[i]);
    return static_cast<Int>(u);
  }
  // An i32 length or count; negative ones are refused.
  size_t get_count() {
    int32_t n = get_be<int32_t>();
    if (n < 0) lift_fail("out of range integral type conversion attempted");
    return static_cast<size_t>(n);
  }
  void expect_end() const {
    if (n_ != 0) lift_fail(fmt::format("junk data left in buffer after lifting (count: {})", n_));
  }

  // Bytes over [p, p + n) of the input: a slice of the owned source buffer, or a copy.
  Bytes share(std::span<const uint8_t> s) {
    if (!src_) return Bytes::copy_from(s);
    if (s.empty()) return {};
    if (!owner_) owner_ = std::make_shared<ByteVec>(std::move(*src_));  // storage does not move
    return Bytes(owner_, s.data(), s.size());
  }

 private:
  const uint8_t* p_;
  size_t n_;
  ByteVec* src_ = nullptr;
  std::shared_ptr<const void> owner_;
};

inline void put_count(ByteVec& out, size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw LowerError(fmt::format("length {} does not fit an i32 count", n));
  out.put_be<int32_t>(static_cast<int32_t>(n));
}

// Conv<T>: write (nested), read (nested). Top-level passing is in lift<T>/lower<T> below.
template <class T, class = void>
struct Conv;

template <class T>
struct Conv<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(const T& v, ByteVec& out) { out.put_be<T>(v); }
  static T read(Reader& r) { return r.get_be<T>(); }
};

template <class T>
struct Conv<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static void write(const T& v, ByteVec& out) {
    Bits b;
    std::memcpy(&b, &v, sizeof b);
    out.put_be<Bits>(b);
  }
  static T read(Reader& r) {
    Bits b = r.get_be<Bits>();
    T v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
};

inline bool bool_from_byte(int8_t b) {
  if (b == 0) return false;
  if (b == 1) return true;
  lift_fail("unexpected byte for Boolean");
}

template <>
struct Conv<bool> {
  static void write(bool v, ByteVec& out) { out.push(v ? 1 : 0); }
  static bool read(Reader& r) { return bool_from_byte(r.get_be<int8_t>()); }
};

template <>
struct Conv<std::string> {
  static void write(const std::string& v, ByteVec& out) {
    put_count(out, v.size());
    out.append(v);
  }
  static std::string read(Reader& r) {
    size_t n = r.get_count();
    const uint8_t* p = r.take(n);
    if (auto e = utf8_check(std::span(p, n))) lift_fail(utf8_error_text(*e));
    return std::string(reinterpret_cast<const char*>(p), n);
  }
};

// A byte string: the bytes are read one at a time, so a short one fails at
// the first missing byte.
inline std::span<const uint8_t> read_byte_string(Reader& r) {
  size_t n = r.get_count();
  // Byte by byte, the check that fails is the one at the first missing byte.
  if (r.remaining() < n) lift_fail("not enough bytes remaining in buffer (0 < 1)");
  return std::span(r.take(n), n);
}

template <>
struct Conv<Bytes> {
  static void write(const Bytes& v, ByteVec& out) {
    put_count(out, v.size());
    out.append(v.data(), v.size());
  }
  static Bytes read(Reader& r) { return r.share(read_byte_string(r)); }
};

template <>
struct Conv<Duration> {
  static void write(const Duration& d, ByteVec& out) {
    out.put_be<uint64_t>(d.secs);
    out.put_be<uint32_t>(d.nanos);
  }
  static Duration read(Reader& r) {
    r.need(12);
    uint64_t secs = r.get_be<uint64_t>();
    uint32_t nanos = r.get_be<uint32_t>();
    if (nanos >= 1'000'000'000u) {
      uint64_t extra = nanos / 1'000'000'000u;
      if (secs > std::numeric_limits<uint64_t>::max() - extra) lift_fail("overflow in Duration::new");
      secs += extra;
      nanos %= 1'000'000'000u;
    }
    return {secs, nanos};
  }
};

template <class T>
struct Conv<std::optional<T>> {
  static void write(const std::optional<T>& v, ByteVec& out) {
    if (!v) return out.push(0);
    out.push(1);
    Conv<T>::write(*v, out);
  }
  static std::optional<T> read(Reader& r) {
    switch (r.get_be<int8_t>()) {
      case 0: return std::nullopt;
      case 1: return Conv<T>::read(r);
      default: lift_fail("unexpected tag byte for Option");
    }
  }
};

template <class T>
struct Conv<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void write(const std::vector<T>& v, ByteVec& out) {
    if constexpr (std::is_same_v<T, Bytes>) {  // one allocation for a packet list
      size_t total = 4;
      for (const auto& x : v) total += 4 + x.size();
      out.reserve_extra(total);
    }
    put_count(out, v.size());
    for (const auto& x : v) Conv<T>::write(x, out);
  }
  static std::vector<T> read(Reader& r) {
    size_t n = r.get_count();
    std::vector<T> v;
    v.reserve(std::min(n, r.remaining()));  // every item takes at least one byte
    for (size_t i = 0; i < n; ++i) v.push_back(Conv<T>::read(r));
    return v;
  }
};

template <class K, class V>
struct Conv<std::map<K, V>> {
  static void write(const std::map<K, V>& m, ByteVec& out) {
    put_count(out, m.size());
    for (const auto& [k, v] : m) {
      Conv<K>::write(k, out);
      Conv<V>::write(v, out);
    }
  }
  static std::map<K, V> read(Reader& r) { return read_entries<std::map<K, V>>(r); }

  // The entries of a map of either kind; a repeated key keeps its last value.
  template <class M>
  static M read_entries(Reader& r) {
    size_t n = r.get_count();
    M m;
    for (size_t i = 0; i < n; ++i) {
      K k = Conv<K>::read(r);
      m.insert_or_assign(std::move(k), Conv<V>::read(r));
    }
    return m;
  }
};

// A hash map travels as a map: its entries in key order, so the encoding does not
// depend on the table's layout.
template <class K, class V>
struct Conv<std::unordered_map<K, V>> {
  static void write(const std::unordered_map<K, V>& m, ByteVec& out) {
    std::vector<const std::pair<const K, V>*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    put_count(out, entries.size());
    for (const auto* e : entries) {
      Conv<K>::write(e->first, out);
      Conv<V>::write(e->second, out);
    }
  }
  static std::unordered_map<K, V> read(Reader& r) {
    return Conv<std::map<K, V>>::template read_entries<std::unordered_map<K, V>>(r);
  }
};

// The catalogue type that a C++ member type travels as: itself, with hash maps
// travelling as maps (also inside optionals and lists).
template <class T>
struct WireForm {
  using type = T;
};
template <class T>
using wire_form_t = typename WireForm<T>::type;
template <class T>
struct WireForm<std::optional<T>> {
  using type = std::optional<wire_form_t<T>>;
};
template <class T>
struct WireForm<std::vector<T>> {
  using type = std::vector<wire_form_t<T>>;
};
template <class K, class V>
struct WireForm<std::map<K, V>> {
  using type = std::map<wire_form_t<K>, wire_form_t<V>>;
};
template <class K, class V>
struct WireForm<std::unordered_map<K, V>> {
  using type = std::map<wire_form_t<K>, wire_form_t<V>>;
};

// A C++ enumeration member declared with its underlying integer type travels as
// that integer, unchecked (the open enumerations of the protocol messages).
template <class Wire, class M>
inline constexpr bool kAsUnderlying = [] {
  if constexpr (std::is_enum_v<M>)
    return std::is_same_v<std::underlying_type_t<M>, Wire>;
  else
    return false;
}();

// Writes / reads one member of a record or error case whose catalogue type is
// Wire. A member whose type does not travel as Wire does not compile.
template <class Wire, class M>
void write_as(const M& m, ByteVec& out) {
  if constexpr (kAsUnderlying<Wire, M>) {
    Conv<Wire>::write(static_cast<Wire>(m), out);
  } else {
    static_assert(std::is_same_v<wire_form_t<M>, Wire>, "member type differs from its catalogue type");
    Conv<M>::write(m, out);
  }
}
template <class Wire, class M>
void read_as(M& m, Reader& r) {
  if constexpr (kAsUnderlying<Wire, M>) {
    m = static_cast<M>(Conv<Wire>::read(r));
  } else {
    static_assert(std::is_same_v<wire_form_t<M>, Wire>, "member type differs from its catalogue type");
    m = Conv<M>::read(r);
  }
}

// Top-level passing. Scalars travel by value; strings as their bare UTF-8
// bytes; everything else as a ValueBuffer holding the nested encoding.
template <class T>
inline constexpr bool kByValue = std::is_arithmetic_v<T>;

template <class T>
ValueBuffer lower(const T& v) {
  ByteVec out;
  Conv<T>::write(v, out);
  return std::move(out).release();
}
template <>
inline ValueBuffer lower<std::string>(const std::string& v) {
  return string_buffer(v);
}

// A ValueBuffer argument, taken over by the library when the call starts so
// that it is released on every path. A broken buffer is never dereferenced.
class ArgBuf {
 public:
  explicit ArgBuf(ValueBuffer b) : violation_(buffer_violation(b)) {
    if (!violation_) vec_ = ByteVec::adopt(b);
  }
  const char* violation() const { return violation_; }
  ByteVec& vec() {
    if (violation_) throw Panic(violation_);
    return vec_;
  }

 private:
  const char* violation_;
  ByteVec vec_;
};

template <class T>
T lift(ArgBuf& arg) {
  Reader r(arg.vec());
  T v = Conv<T>::read(r);
  r.expect_end();
  return v;
}
template <>
inline std::string lift<std::string>(ArgBuf& arg) {
  ByteVec& v = arg.vec();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Lifts a value from bytes that stay owned by the caller.
template <class T>
T lift_bytes(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T v = Conv<T>::read(r);
  r.expect_end();
  return v;
}
template <>
inline std::string lift_bytes<std::string>(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zv::ffi
