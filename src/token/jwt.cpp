#include "token/jwt.h"

#include <algorithm>
#include <atomic>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"

namespace zv::token::jwt {
namespace {

constexpr std::string_view kNames[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                       "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

std::atomic<const Provider*> g_provider{nullptr};

Error err(Error::Kind k, std::string detail = {}) { return Error{k, std::move(detail)}; }

}  // namespace

std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<Algorithm>(i);
  return std::nullopt;
}

std::string_view algorithm_name(Algorithm alg) { return kNames[static_cast<size_t>(alg)]; }

std::string Error::display() const {
  auto with = [this](std::string_view base) {
    return detail.empty() ? std::string(base) : std::string(base) + ": " + detail;
  };
  switch (kind) {
    case Kind::InvalidToken: return "InvalidToken";
    case Kind::Base64: return with("Base64 error");
    case Kind::Json: return with("JSON error");
    case Kind::InvalidAlgorithm: return with("InvalidAlgorithm");
    case Kind::InvalidKeyFormat: return "InvalidKeyFormat";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::MissingRequiredClaim: return "Missing required claim: " + detail;
    case Kind::ExpiredSignature: return "ExpiredSignature";
    case Kind::ImmatureSignature: return "ImmatureSignature";
    case Kind::InvalidIssuer: return "InvalidIssuer";
    case Kind::InvalidAudience: return "InvalidAudience";
    case Kind::NoProvider: return "no signing provider installed";
    case Kind::Crypto: return with("crypto failure");
    case Kind::Clock: return with("time out of range");
  }
  return "jwt error";
}

bool install_default_provider(const Provider* provider) {
  const Provider* expected = nullptr;
  return g_provider.compare_exchange_strong(expected, provider, std::memory_order_acq_rel);
}

const Provider* default_provider() { return g_provider.load(std::memory_order_acquire); }

Result<Parts, Error> split(std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return Err(err(Error::Kind::InvalidToken));
  std::string_view signing_input = token.substr(0, last);
  size_t mid = signing_input.rfind('.');
  if (mid == std::string_view::npos) return Err(err(Error::Kind::InvalidToken));
  return Parts{signing_input.substr(0, mid), signing_input.substr(mid + 1), token.substr(last + 1), signing_input};
}

std::string b64_encode(std::span<const uint8_t> data) { return base64_encode(data, Base64Kind::UrlSafeNoPad); }

Result<std::vector<uint8_t>, Error> b64_decode(std::string_view segment) {
  auto r = base64_decode(segment, Base64Kind::UrlSafeNoPad);
  if (!r) return Err(err(Error::Kind::Base64, r.error().display()));
  return std::move(*r);
}

Result<Algorithm, Error> decode_header(std::string_view segment) {
  auto bytes = b64_decode(segment);
  if (!bytes) return Err(std::move(bytes).error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = json::parse(text);
  if (!value) return Err(err(Error::Kind::Json, value.error().display()));
  const json::Value::Object* obj = value->if_object();
  if (!obj) return Err(err(Error::Kind::Json, json::invalid_type(*value, "struct Header")));
  const json::Value* alg = nullptr;
  for (const auto& m : *obj) {
    if (m.key != "alg") continue;
    if (alg) return Err(err(Error::Kind::Json, json::duplicate_field("alg")));
    alg = &m.value;
  }
  if (!alg) return Err(err(Error::Kind::Json, "missing field `alg`"));
  const std::string* name = alg->if_string();
  if (!name) return Err(err(Error::Kind::Json, json::invalid_type(*alg, "enum Algorithm")));
  auto a = algorithm_from_name(*name);
  if (!a) return Err(err(Error::Kind::Json, "unknown variant `" + *name + "`"));
  return *a;
}

Result<std::string, Error> encode(Algorithm alg, std::string_view payload_json, const Key& key) {
  const Provider* p = default_provider();
  if (!p) return Err(err(Error::Kind::NoProvider));
  auto signer = p->signer_for(alg, key);
  if (!signer) return Err(std::move(signer).error());
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"";
  header += algorithm_name(alg);
  header += "\"}";
  std::string token = b64_encode(byte_span(header));
  token += '.';
  token += b64_encode(byte_span(payload_json));
  auto sig = (*signer)->sign(byte_span(token));
  if (!sig) return Err(std::move(sig).error());
  token += '.';
  token += b64_encode(*sig);
  return token;
}

Result<std::vector<uint8_t>, Error> decode_verified(std::string_view token, std::span<const Algorithm> accepted,
                                                    const Key& key) {
  const Provider* p = default_provider();
  if (!p) return Err(err(Error::Kind::NoProvider));
  auto parts = split(token);
  if (!parts) return Err(std::move(parts).error());
  auto alg = decode_header(parts->header);
  if (!alg) return Err(std::move(alg).error());
  if (std::find(accepted.begin(), accepted.end(), *alg) == accepted.end())
    return Err(err(Error::Kind::InvalidAlgorithm, std::string(algorithm_name(*alg))));
  auto verifier = p->verifier_for(*alg, key);
  if (!verifier) return Err(std::move(verifier).error());
  auto sig = b64_decode(parts->signature);
  if (!sig) return Err(std::move(sig).error());
  const auto& input = parts->signing_input;
  auto ok = (*verifier)->verify(byte_span(input), *sig);
  if (!ok) return Err(std::move(ok).error());
  return b64_decode(parts->payload);
}

Result<std::vector<uint8_t>, Error> decode_unverified(std::string_view token) {
  auto parts = split(token);
  if (!parts) return Err(std::move(parts).error());
  auto alg = decode_header(parts->header);
  if (!alg) return Err(std::move(alg).error());
  return b64_decode(parts->payload);
}

}  // namespace zv::token::jwt
