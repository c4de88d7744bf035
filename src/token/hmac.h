// HMAC over SHA-2 (RFC 2104).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zv::token {

enum class HmacHash : uint8_t { Sha256, Sha384, Sha512 };

// MAC length in bytes: 32, 48 or 64.
size_t hmac_size(HmacHash hash);

// A keyed MAC: the hash states after the inner and the outer padded key
// block, computed once. Each MAC copies them and hashes only the message and
// the inner digest, so keying costs nothing per message. The states are as
// secret as the key; they are wiped when the object goes.
class HmacKey {
 public:
  HmacKey(HmacHash hash, std::span<const uint8_t> key);  // any length, the empty key included
  HmacKey(const HmacKey& other);
  HmacKey& operator=(const HmacKey& other);
  ~HmacKey();

  HmacHash hash() const { return hash_; }
  size_t size() const { return hmac_size(hash_); }

  // Writes the MAC of `message` to out[0, size()).
  void mac(std::span<const uint8_t> message, uint8_t* out) const;
  std::vector<uint8_t> mac(std::span<const uint8_t> message) const;
  // True when `signature` is exactly the MAC of `message`, compared in constant time.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

 private:
  HmacHash hash_;
  // Two SHA-256 or SHA-512 contexts (inner, outer), laid out in hmac.cpp.
  alignas(8) std::array<uint8_t, 512> state_;
};

// The MAC of `message` under `key`.
std::vector<uint8_t> hmac(HmacHash hash, std::span<const uint8_t> key, std::span<const uint8_t> message);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace zv::token
