// HMAC over SHA-2 (RFC 2104), through OpenSSL's EVP_MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace zv::token {

enum class HmacHash : uint8_t { Sha256, Sha384, Sha512 };

// MAC length in bytes: 32, 48 or 64.
size_t hmac_size(HmacHash hash);

// A keyed MAC. Each thread keeps one HMAC context per hash, copied once from a
// process-wide context whose digest is already chosen (EVP_MAC_CTX_dup), and
// keyed with the key it used last: a MAC under that key again only restarts the
// keyed context, so keying costs nothing per message, and a thread that changes
// keys pays one keying per change. The thread's context is as secret as its key;
// OpenSSL wipes it when the thread ends. The key's bytes are kept here, wiped on
// destruction. Any number of threads may use one HmacKey at once.
class HmacKey {
 public:
  HmacKey(HmacHash hash, std::span<const uint8_t> key);  // any length, the empty key included
  HmacKey(const HmacKey& other);
  HmacKey& operator=(const HmacKey& other);
  ~HmacKey();

  HmacHash hash() const { return hash_; }
  size_t size() const { return hmac_size(hash_); }

  // Writes the MAC of `message` to out[0, size()). False only when OpenSSL
  // fails (no memory); `out` is then unspecified.
  [[nodiscard]] bool mac(std::span<const uint8_t> message, uint8_t* out) const;
  // The MAC of `message`; empty only when OpenSSL fails.
  std::vector<uint8_t> mac(std::span<const uint8_t> message) const;
  // True when `signature` is exactly the MAC of `message`, compared in constant time.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

 private:
  HmacHash hash_;
  std::vector<uint8_t> key_;
};

// The MAC of `message` under `key`; empty only when OpenSSL fails.
std::vector<uint8_t> hmac(HmacHash hash, std::span<const uint8_t> key, std::span<const uint8_t> message);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace zv::token
