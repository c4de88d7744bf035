#include "base/base64.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zv {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values stop at 63, so this marker differs from all of them in its top two bits, which the
// decoder tests.
constexpr uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  // Maps each symbol back to its index. "=" is in neither alphabet and stays kInvalid, so one
  // found among the symbols is reported as InvalidByte.
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Each symbol's six bits already shifted to their place in a group of four
// symbols, one table per place; an invalid symbol sets bit 24 or above.
using PlacedTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr PlacedTables make_placed(const DecodeTable& t) {
  PlacedTables p{};
  for (size_t c = 0; c < 256; ++c)
    for (size_t place = 0; place < 4; ++place)
      p[place][c] = t[c] == kInvalid ? 0x1000000u : uint32_t{t[c]} << (18 - 6 * place);
  return p;
}

constexpr PlacedTables kStandardPlaced = make_placed(kStandardTable);
constexpr PlacedTables kUrlSafePlaced = make_placed(kUrlSafeTable);

bool padded(Base64Kind kind) { return kind != Base64Kind::UrlSafeNoPad; }

// Both symbols of each 12-bit value, so that three bytes take two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(const char* alphabet) {
  PairTable t{};
  for (size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

}  // namespace

std::string Base64Error::display() const {
  switch (kind) {
    case Kind::InvalidByte:
      // fmt prints a uint8_t as a number, so a stray "=" appears as 61.
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid base64";
}

size_t base64_encoded_size(size_t n, Base64Kind kind) {
  size_t full = n / 3 * 4;
  size_t rest = n % 3;
  if (rest == 0) return full;
  // For 5 bytes, full is 4 and rest is 2, giving 8 characters padded or 7 unpadded.
  return full + (padded(kind) ? 4 : rest + 1);
}

std::string base64_encode(std::span<const uint8_t> data, Base64Kind kind) {
  std::string out;
  base64_encode_append(out, data, kind);
  return out;
}

void base64_encode_append(std::string& out, std::span<const uint8_t> data, Base64Kind kind) {
  const char* a = kind == Base64Kind::Standard ? kStandard : kUrlSafe;
  const PairTable& pairs = kind == Base64Kind::Standard ? kStandardPairs : kUrlSafePairs;
  const size_t start = out.size();
  out.resize(start + base64_encoded_size(data.size(), kind));
  char* o = out.data() + start;
  const uint8_t* p = data.data();
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *o++ = a[v >> 18];
    *o++ = a[(v >> 12) & 63];
    if (rest == 2) *o++ = a[(v >> 6) & 63];
    if (padded(kind)) {
      if (rest == 1) *o++ = '=';
      *o++ = '=';
    }
  }
}

Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Kind kind) {
  using K = Base64Error::Kind;
  const DecodeTable& table = kind == Base64Kind::Standard ? kStandardTable : kUrlSafeTable;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();

  // Symbols proper: everything before the padding.
  size_t symbols = n;
  if (padded(kind)) {
    while (symbols > 0 && s[symbols - 1] == '=') --symbols;
    size_t pad = n - symbols;
    if (n % 4 != 0) {
      // A bad byte anywhere is the more useful report.
      for (size_t i = 0; i < symbols; ++i)
        if (table[s[i]] == kInvalid) return Err(Base64Error{K::InvalidByte, i, s[i]});
      return Err(Base64Error{pad > 0 ? K::InvalidPadding : K::InvalidLength});
    }
    size_t expected_pad = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
    if (symbols % 4 == 1 || pad != expected_pad) {
      for (size_t i = 0; i < symbols; ++i)
        if (table[s[i]] == kInvalid) return Err(Base64Error{K::InvalidByte, i, s[i]});
      return Err(Base64Error{symbols % 4 == 1 ? K::InvalidLength : K::InvalidPadding});
    }
  } else if (n % 4 == 1) {
    for (size_t i = 0; i < n; ++i)
      if (table[s[i]] == kInvalid) return Err(Base64Error{K::InvalidByte, i, s[i]});
    return Err(Base64Error{K::InvalidLength});
  }

  const size_t rest = symbols % 4;  // 0, 2 or 3 symbols in the last group
  std::vector<uint8_t> out(symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  uint8_t* o = out.data();
  size_t i = 0;
  const PlacedTables& placed = kind == Base64Kind::Standard ? kStandardPlaced : kUrlSafePlaced;
  for (; i + 4 <= symbols; i += 4) {
    const uint32_t v = placed[0][s[i]] | placed[1][s[i + 1]] | placed[2][s[i + 2]] | placed[3][s[i + 3]];
    if (v >> 24) {
      for (size_t j = 0; j < 4; ++j)
        if (table[s[i + j]] == kInvalid) return Err(Base64Error{K::InvalidByte, i + j, s[i + j]});
    }
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  if (rest > 0) {
    uint32_t v = 0;
    for (size_t j = 0; j < rest; ++j) {
      uint8_t d = table[s[i + j]];
      if (d == kInvalid) return Err(Base64Error{K::InvalidByte, i + j, s[i + j]});
      v = (v << 6) | d;
    }
    size_t last = i + rest - 1;
    if (rest == 2) {
      if (v & 0x0F) return Err(Base64Error{K::InvalidLastSymbol, last, s[last]});
      *o++ = static_cast<uint8_t>(v >> 4);
    } else {
      if (v & 0x03) return Err(Base64Error{K::InvalidLastSymbol, last, s[last]});
      *o++ = static_cast<uint8_t>(v >> 10);
      *o++ = static_cast<uint8_t>(v >> 2);
    }
  }
  return out;
}

}  // namespace zv
