/*
 * Draws random bytes from OpenSSL and shapes them into integers and UUIDs; all of it rests on
 * random_fill(), which throws when the generator fails.
 */
#include "base/random.h"

#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace zv {

void random_fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a larger span is filled in pieces.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      throw std::runtime_error("secure random generator failed");
    out = out.subspan(n);
  }
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  random_fill(v);
  return v;
}

uint32_t random_u32() {
  uint8_t b[4];
  random_fill(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t random_u64() { return (uint64_t{random_u32()} << 32) | random_u32(); }

uint64_t random_below(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("random_below: zero bound");
  // Reject the top sliver so that every residue is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  // For bound 10 limit is 18446744073709551610; the six values from there up are drawn again,
  // since they would favour residues 0 to 5.
  do v = random_u64();
  while (v >= limit);
  return v % bound;
}

std::string uuid_v4() {
  uint8_t b[16];
  random_fill(b);
  // Keeps the low four bits and sets the high ones to 0100: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0F]);
  }
  return s;
}

}  // namespace zv
