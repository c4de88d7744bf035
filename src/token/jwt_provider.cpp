/*
 * Supplies the JWT layer with signers and verifiers built on HmacKey. Both factories pass through
 * check(), which maps the algorithm to a hash and refuses unsuitable keys, then hand the key bytes
 * to an object that works without the caller's key. install_jwt_provider() registers the pair of
 * factories, after which encode() and decode_verified() reach them through the default provider.
 */
#include "token/jwt_provider.h"

#include <mutex>
#include <optional>

#include "token/hmac.h"

namespace zv::token {
namespace {

using jwt::Algorithm;
using jwt::Error;

std::optional<HmacHash> hash_for(Algorithm alg) {
  switch (alg) {
    case Algorithm::HS256: return HmacHash::Sha256;
    case Algorithm::HS384: return HmacHash::Sha384;
    case Algorithm::HS512: return HmacHash::Sha512;
    default: return std::nullopt;
  }
}

// Both key the MAC once, when the provider makes them.
class HmacSigner final : public jwt::Signer {
 public:
  // key_ takes its own copy of the bytes, so the caller's key may be destroyed while the signer
  // lives.
  HmacSigner(Algorithm alg, HmacHash hash, std::span<const uint8_t> key) : alg_(alg), key_(hash, key) {}
  Algorithm algorithm() const override { return alg_; }
  Result<std::vector<uint8_t>, Error> sign(std::span<const uint8_t> message) const override {
    // mac() writes exactly size() bytes through a bare pointer, so the buffer must have that
    // length first: 32, 48 or 64.
    std::vector<uint8_t> mac(key_.size());
    if (!key_.mac(message, mac.data())) return Err(Error{Error::Kind::Crypto, "HMAC"});
    return mac;
  }

 private:
  Algorithm alg_;
  HmacKey key_;
};

class HmacVerifier final : public jwt::Verifier {
 public:
  HmacVerifier(Algorithm alg, HmacHash hash, std::span<const uint8_t> key) : alg_(alg), key_(hash, key) {}
  Algorithm algorithm() const override { return alg_; }
  Status<Error> verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const override {
    // The single bool covers every refusal, so a MAC that could not be computed is also reported
    // as InvalidSignature.
    if (!key_.verify(message, signature)) return Err(Error{Error::Kind::InvalidSignature, {}});
    return Unit{};
  }

 private:
  Algorithm alg_;
  HmacKey key_;
};

// The algorithm is judged before the key: RS256 gives InvalidAlgorithm whatever the key, HS256
// with a Public key gives InvalidKeyFormat. The second test keeps public key bytes from serving as
// an HMAC secret.
Result<HmacHash, Error> check(Algorithm alg, const jwt::Key& key) {
  auto hash = hash_for(alg);
  if (!hash) return Err(Error{Error::Kind::InvalidAlgorithm, std::string(jwt::algorithm_name(alg))});
  if (key.type != jwt::Key::Type::Secret) return Err(Error{Error::Kind::InvalidKeyFormat, {}});
  return *hash;
}

}  // namespace

Result<std::unique_ptr<jwt::Signer>, jwt::Error> hmac_signer_for(jwt::Algorithm alg, const jwt::Key& key) {
  auto hash = check(alg, key);
  if (!hash) return Err(std::move(hash).error());
  return std::unique_ptr<jwt::Signer>(std::make_unique<HmacSigner>(alg, *hash, key.bytes));
}

Result<std::unique_ptr<jwt::Verifier>, jwt::Error> hmac_verifier_for(jwt::Algorithm alg, const jwt::Key& key) {
  auto hash = check(alg, key);
  if (!hash) return Err(std::move(hash).error());
  return std::unique_ptr<jwt::Verifier>(std::make_unique<HmacVerifier>(alg, *hash, key.bytes));
}

const jwt::Provider& hmac_jwt_provider() {
  // Static because the JWT layer keeps only the pointer.
  static const jwt::Provider provider{&hmac_signer_for, &hmac_verifier_for};
  return provider;
}

void install_jwt_provider() {
  static std::once_flag once;
  std::call_once(once, [] { (void)jwt::install_default_provider(&hmac_jwt_provider()); });
}

}  // namespace zv::token
