// The HMAC signing provider of the token module: HS256, HS384 and HS512
// signers and verifiers for the JWT layer, installed once per process.
#pragma once

#include <memory>

#include "token/jwt.h"

namespace zv::token {

// The signer factory: HS256/HS384/HS512 with a secret key of any length.
Result<std::unique_ptr<jwt::Signer>, jwt::Error> hmac_signer_for(jwt::Algorithm alg, const jwt::Key& key);
// The verifier factory: the same MACs; a signature is accepted only when it has
// the MAC's exact length and matches it in a constant-time comparison.
Result<std::unique_ptr<jwt::Verifier>, jwt::Error> hmac_verifier_for(jwt::Algorithm alg, const jwt::Key& key);

// The provider made of the two factories above.
const jwt::Provider& hmac_jwt_provider();

// Installs hmac_jwt_provider() as the JWT layer's default on the first call
// (concurrent first callers wait for it); later calls return at once. A
// provider that is already in place stays.
void install_jwt_provider();

}  // namespace zv::token
