#include "token/hmac.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zv::token {
namespace {

constexpr size_t kHashes = 3;

// One unkeyed HMAC context per hash with its digest chosen, made on first use
// and kept for the process, so that neither the MAC nor the digest is looked up
// again. Threads only copy it.
EVP_MAC_CTX* unkeyed(HmacHash hash) {
  static const std::array<EVP_MAC_CTX*, kHashes> contexts = [] {
    std::array<EVP_MAC_CTX*, kHashes> c{};
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (!mac) return c;
    const char* const digests[] = {OSSL_DIGEST_NAME_SHA2_256, OSSL_DIGEST_NAME_SHA2_384, OSSL_DIGEST_NAME_SHA2_512};
    for (size_t i = 0; i < c.size(); ++i) {
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digests[i]), 0),
          OSSL_PARAM_construct_end()};
      if (ctx && !EVP_MAC_CTX_set_params(ctx, params)) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
      c[i] = ctx;
    }
    EVP_MAC_free(mac);  // each context holds a reference of its own
    return c;
  }();
  return contexts[static_cast<size_t>(hash)];
}

// The calling thread's context per hash and the key it is keyed with.
class ThreadContexts {
 public:
  ~ThreadContexts() {
    for (auto& e : entries_) {
      EVP_MAC_CTX_free(e.ctx);
      wipe(e.key);
    }
  }

  // The context of `hash`, ready for a message under `key`; null when OpenSSL fails.
  EVP_MAC_CTX* ready(HmacHash hash, std::span<const uint8_t> key) {
    Entry& e = entries_[static_cast<size_t>(hash)];
    if (!e.ctx) {
      EVP_MAC_CTX* base = unkeyed(hash);
      if (!base || !(e.ctx = EVP_MAC_CTX_dup(base))) return nullptr;
    } else if (e.keyed && constant_time_equal(key, e.key)) {
      // Restarts from the keyed state: no keying.
      if (EVP_MAC_init(e.ctx, nullptr, 0, nullptr)) return e.ctx;
    }
    e.keyed = false;
    wipe(e.key);
    // A null key would mean "keep the previous key"; the empty key is a key.
    static const uint8_t kNoBytes = 0;
    if (!EVP_MAC_init(e.ctx, key.empty() ? &kNoBytes : key.data(), key.size(), nullptr)) return nullptr;
    e.key.assign(key.begin(), key.end());
    e.keyed = true;
    return e.ctx;
  }

 private:
  struct Entry {
    EVP_MAC_CTX* ctx = nullptr;
    bool keyed = false;
    std::vector<uint8_t> key;
  };
  static void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
  }
  std::array<Entry, kHashes> entries_;
};

thread_local ThreadContexts t_contexts;

}  // namespace

size_t hmac_size(HmacHash hash) {
  switch (hash) {
    case HmacHash::Sha256: return 32;
    case HmacHash::Sha384: return 48;
    case HmacHash::Sha512: return 64;
  }
  return 32;
}

HmacKey::HmacKey(HmacHash hash, std::span<const uint8_t> key) : hash_(hash), key_(key.begin(), key.end()) {}
HmacKey::HmacKey(const HmacKey& other) = default;

HmacKey& HmacKey::operator=(const HmacKey& other) {
  if (this != &other) {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    hash_ = other.hash_;
    key_ = other.key_;
  }
  return *this;
}

HmacKey::~HmacKey() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

bool HmacKey::mac(std::span<const uint8_t> message, uint8_t* out) const {
  EVP_MAC_CTX* c = t_contexts.ready(hash_, key_);
  if (!c) return false;
  size_t written = 0;
  return EVP_MAC_update(c, message.data(), message.size()) && EVP_MAC_final(c, out, &written, size()) &&
         written == size();
}

std::vector<uint8_t> HmacKey::mac(std::span<const uint8_t> message) const {
  std::vector<uint8_t> out(size());
  if (!mac(message, out.data())) out.clear();
  return out;
}

bool HmacKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  uint8_t expected[64];
  const bool ok = mac(message, expected) && constant_time_equal(std::span<const uint8_t>(expected, size()), signature);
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
