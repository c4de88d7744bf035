// A small JSON Web Token layer (RFC 7519, compact JWS of RFC 7515).
//
// Signing and signature checks go through a process-wide provider of signer and
// verifier factories that is installed once (see jwt_provider.h); the layer has
// no cryptography of its own. Claim checks (expiry, issuer and so on) belong to
// the caller: this layer only splits, decodes, signs and checks signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::token::jwt {

// The "alg" names a token header may carry.
enum class Algorithm : uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

std::optional<Algorithm> algorithm_from_name(std::string_view name);
std::string_view algorithm_name(Algorithm alg);

struct Error {
  enum class Kind : uint8_t {
    InvalidToken,          // not three dot-separated segments
    Base64,                // a segment is not unpadded base64url
    Json,                  // a segment is not the JSON expected
    InvalidAlgorithm,      // algorithm unknown, not accepted, or not offered by the provider
    InvalidKeyFormat,      // the key is not of the kind the algorithm needs
    InvalidSignature,      // the signature does not match
    MissingRequiredClaim,  // detail: the claim
    ExpiredSignature,
    ImmatureSignature,
    InvalidIssuer,
    InvalidAudience,
    NoProvider,            // no signing provider installed
    Crypto,                // the MAC itself failed
    Clock,                 // a time outside what a token can hold
  };
  Kind kind;
  std::string detail;

  std::string display() const;
};

// The secret or key a signer or verifier is made from.
struct Key {
  enum class Type : uint8_t { Secret, Public, Private };
  Type type = Type::Secret;
  std::vector<uint8_t> bytes;

  static Key secret(std::span<const uint8_t> b) { return {Type::Secret, {b.begin(), b.end()}}; }
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Algorithm algorithm() const = 0;
  virtual Result<std::vector<uint8_t>, Error> sign(std::span<const uint8_t> message) const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Algorithm algorithm() const = 0;
  virtual Status<Error> verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const = 0;
};

struct Provider {
  Result<std::unique_ptr<Signer>, Error> (*signer_for)(Algorithm, const Key&);
  Result<std::unique_ptr<Verifier>, Error> (*verifier_for)(Algorithm, const Key&);
};

// Installs `provider` (which must outlive the process) as the default; the
// first installation wins and later calls return false.
bool install_default_provider(const Provider* provider);
const Provider* default_provider();

// The three segments of a compact token. The signature segment is the text
// after the last "."; the payload segment the text between that and the "."
// before it; the header segment everything before (so it may hold dots, which
// its decoding then refuses).
struct Parts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // header "." payload
};
Result<Parts, Error> split(std::string_view token);

// Unpadded base64url of RFC 4648 section 5, decoded strictly.
std::string b64_encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>, Error> b64_decode(std::string_view segment);

// Decodes a header segment: a JSON object whose "alg" names one of the known
// algorithms. Other header fields are not interpreted.
Result<Algorithm, Error> decode_header(std::string_view segment);

// Signs `payload_json` under a header {"typ":"JWT","alg":<alg>} with the
// provider's signer for `alg`.
Result<std::string, Error> encode(Algorithm alg, std::string_view payload_json, const Key& key);

// Checks the header's algorithm against `accepted` and the signature with the
// provider's verifier; returns the decoded payload bytes.
Result<std::vector<uint8_t>, Error> decode_verified(std::string_view token, std::span<const Algorithm> accepted,
                                                    const Key& key);

// Decodes the header and payload without looking at the signature.
Result<std::vector<uint8_t>, Error> decode_unverified(std::string_view token);

}  // namespace zv::token::jwt
