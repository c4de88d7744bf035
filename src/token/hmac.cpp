/*
 * Computes HMAC tags by running SHA-256, SHA-384 or SHA-512 through shared templates, with small
 * traits structs supplying the context type, block size and digest size. Construction turns the
 * key into two half-finished hash states held in one byte array, inner first and outer second. A
 * MAC finishes a copy of the inner state over the message, then a copy of the outer state over
 * that digest, so the stored pair stays reusable. Verification recomputes the tag and compares it
 * in constant time. The hash chosen at construction decides how the array is read, so both must
 * change together.
 */
#include "token/hmac.h"

#include <cstring>

// The one-shot digest functions run the same assembly as the EVP interface
// without its per-call provider dispatch and allocations, which cost more than
// hashing a token. They are marked deprecated in OpenSSL 3 but kept there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace zv::token {
namespace {

struct Sha256 {
  using Ctx = SHA256_CTX;
  static constexpr size_t kBlock = SHA256_CBLOCK;
  static constexpr size_t kOut = SHA256_DIGEST_LENGTH;
  static void init(Ctx* c) { SHA256_Init(c); }
  static void update(Ctx* c, const void* d, size_t n) { SHA256_Update(c, d, n); }
  static void final(Ctx* c, uint8_t* out) { SHA256_Final(out, c); }
};

// SHA-384 runs on the SHA-512 context and its 128-byte block, so the pads are 128 bytes long while
// the digest passed from inner to outer hash is 48.
struct Sha384 {
  using Ctx = SHA512_CTX;
  static constexpr size_t kBlock = SHA512_CBLOCK;
  static constexpr size_t kOut = SHA384_DIGEST_LENGTH;
  static void init(Ctx* c) { SHA384_Init(c); }
  static void update(Ctx* c, const void* d, size_t n) { SHA384_Update(c, d, n); }
  static void final(Ctx* c, uint8_t* out) { SHA384_Final(out, c); }
};

struct Sha512 {
  using Ctx = SHA512_CTX;
  static constexpr size_t kBlock = SHA512_CBLOCK;
  static constexpr size_t kOut = SHA512_DIGEST_LENGTH;
  static void init(Ctx* c) { SHA512_Init(c); }
  static void update(Ctx* c, const void* d, size_t n) { SHA512_Update(c, d, n); }
  static void final(Ctx* c, uint8_t* out) { SHA512_Final(out, c); }
};

template <class H>
typename H::Ctx* contexts(uint8_t* state) {
  // Both contexts must fit the 512-byte array of HmacKey. The larger one, SHA512_CTX, takes 216
  // bytes, so a pair needs 432.
  static_assert(2 * sizeof(typename H::Ctx) <= 512);
  return reinterpret_cast<typename H::Ctx*>(state);
}

template <class H>
void key_states(uint8_t* state, std::span<const uint8_t> key) {
  uint8_t block[H::kBlock] = {};
  // A key longer than one block is replaced by its digest, and the rest of the block stays zero. A
  // 100-byte key is hashed to 32 bytes for SHA-256, whose block is 64, but copied whole for
  // SHA-384, whose block is 128.
  if (key.size() > H::kBlock) {
    typename H::Ctx c;
    H::init(&c);
    H::update(&c, key.data(), key.size());
    H::final(&c, block);
    OPENSSL_cleanse(&c, sizeof c);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  auto* ctx = contexts<H>(state);
  uint8_t pad[H::kBlock];
  for (size_t i = 0; i < H::kBlock; ++i) pad[i] = block[i] ^ 0x36;
  H::init(&ctx[0]);
  H::update(&ctx[0], pad, H::kBlock);
  for (size_t i = 0; i < H::kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  H::init(&ctx[1]);
  H::update(&ctx[1], pad, H::kBlock);
  // The block and the last pad each reveal the key, so neither may stay on the stack.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

template <class H>
void mac_with(const uint8_t* state, std::span<const uint8_t> message, uint8_t* out) {
  const auto* ctx = reinterpret_cast<const typename H::Ctx*>(state);
  // Working on a copy leaves the keyed state untouched, which lets one const key serve many
  // messages.
  typename H::Ctx c = ctx[0];
  H::update(&c, message.data(), message.size());
  uint8_t inner[H::kOut];
  H::final(&c, inner);
  c = ctx[1];
  H::update(&c, inner, H::kOut);
  H::final(&c, out);
  OPENSSL_cleanse(&c, sizeof c);
}

}  // namespace

size_t hmac_size(HmacHash hash) {
  switch (hash) {
    case HmacHash::Sha256: return 32;
    case HmacHash::Sha384: return 48;
    case HmacHash::Sha512: return 64;
  }
  return 32;
}

HmacKey::HmacKey(HmacHash hash, std::span<const uint8_t> key) : hash_(hash) {
  switch (hash) {
    case HmacHash::Sha256: key_states<Sha256>(state_.data(), key); break;
    case HmacHash::Sha384: key_states<Sha384>(state_.data(), key); break;
    case HmacHash::Sha512: key_states<Sha512>(state_.data(), key); break;
  }
}

HmacKey::HmacKey(const HmacKey& other) = default;
HmacKey& HmacKey::operator=(const HmacKey& other) = default;
// Wipes the whole array, whichever hash was used, through a call that the optimizer may not drop
// as a dead store.
HmacKey::~HmacKey() { OPENSSL_cleanse(state_.data(), state_.size()); }

void HmacKey::mac(std::span<const uint8_t> message, uint8_t* out) const {
  switch (hash_) {
    case HmacHash::Sha256: return mac_with<Sha256>(state_.data(), message, out);
    case HmacHash::Sha384: return mac_with<Sha384>(state_.data(), message, out);
    case HmacHash::Sha512: return mac_with<Sha512>(state_.data(), message, out);
  }
}

std::vector<uint8_t> HmacKey::mac(std::span<const uint8_t> message) const {
  std::vector<uint8_t> out(size());
  mac(message, out.data());
  return out;
}

bool HmacKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  // Sized for the longest MAC, SHA-512. Only the first size() bytes are written and compared, so a
  // signature cut short or extended fails on its length.
  uint8_t expected[64];
  mac(message, expected);
  const bool ok = constant_time_equal(std::span<const uint8_t>(expected, size()), signature);
  OPENSSL_cleanse(expected, sizeof expected);
  return ok;
}

std::vector<uint8_t> hmac(HmacHash hash, std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacKey(hash, key).mac(message);
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The early return reveals only that the lengths differ, not any content.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zv::token
