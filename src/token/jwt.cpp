/*
 * Builds and takes apart compact tokens, leaving signatures to the installed provider. encode()
 * joins a prepared header segment and the encoded payload, has the signer sign that text and
 * appends the result. Decoding runs split(), then decode_header(), which knows the HS256 header by
 * its text and otherwise feeds the JSON to HeaderReader; decode_verified() checks the algorithm
 * and the signature before it decodes the payload. Threads share the provider pointer, which must
 * be set before encode() or decode_verified() can succeed, and a header table that is constant
 * once built.
 */
#include "token/jwt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/json.h"
#include "base/json_sax.h"
#include "base/utf8.h"

namespace zv::token::jwt {
namespace {

// Indexed by Algorithm, and cast back to it by algorithm_from_name(), so the order must match the
// enum: "ES256" at index 3 is Algorithm::ES256. A new algorithm needs its entry at the same
// position in both.
constexpr std::string_view kNames[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                       "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

namespace bj = json::sax::bj;

// Null until a provider is installed. The pointer is borrowed and never freed here.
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
  // Swaps only while the pointer is still null, so two racing installers cannot both win. The
  // release half pairs with the acquire load in default_provider(), so a thread that sees the
  // pointer also sees the provider's contents.
  return g_provider.compare_exchange_strong(expected, provider, std::memory_order_acq_rel);
}

const Provider* default_provider() { return g_provider.load(std::memory_order_acquire); }

namespace {

// Position of the last '.', or npos. (memrchr: string_view::rfind walks byte by byte.)
size_t last_dot(std::string_view s) {
  // An empty view may have a null data pointer, which memrchr must not be given.
  const void* p = s.empty() ? nullptr : memrchr(s.data(), '.', s.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

}  // namespace

// Cuts from the right: "a.b.c.d" gives signature "d", payload "c", header "a.b" and signing input
// "a.b.c". The parts are views into `token`, so its characters must outlive them. Empty segments
// pass here and are left to the decoders.
Result<Parts, Error> split(std::string_view token) {
  size_t last = last_dot(token);
  if (last == std::string_view::npos) return Err(err(Error::Kind::InvalidToken));
  std::string_view signing_input = token.substr(0, last);
  size_t mid = last_dot(signing_input);
  if (mid == std::string_view::npos) return Err(err(Error::Kind::InvalidToken));
  return Parts{signing_input.substr(0, mid), signing_input.substr(mid + 1), token.substr(last + 1), signing_input};
}

std::string b64_encode(std::span<const uint8_t> data) { return base64_encode(data, Base64Kind::UrlSafeNoPad); }

Result<std::vector<uint8_t>, Error> b64_decode(std::string_view segment) {
  auto r = base64_decode(segment, Base64Kind::UrlSafeNoPad);
  if (!r) return Err(err(Error::Kind::Base64, r.error().display()));
  return std::move(*r);
}

namespace {

// Reads a header's "alg" from the tokenizer's events: an object whose other
// members are skipped. A second "alg" fails before the value of the first is
// looked at.
class HeaderReader : public json::sax::HandlerBase {
 public:
  const char* own_error = nullptr;
  std::optional<std::string> error;
  std::optional<Algorithm> alg;

  // The empty array or object serves only to name the offending type in an error message.
  bool on_array_begin(bj::error_code&) { return container(json::Value(json::Value::Array{})); }
  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) return ++depth_, true;
    return container(json::Value(json::Value::Object{}));
  }
  bool on_array_end(std::size_t, bj::error_code&) { return --depth_, true; }
  bool on_object_end(std::size_t, bj::error_code&) {
    // The header object has just closed. A bad "alg" value is reported only now, so that a
    // repeated key takes precedence: for {"alg":"x","alg":"HS256"} the duplicate error is already
    // set and fail() keeps it.
    if (--depth_ == 0) {
      if (!seen_) fail("missing field `alg`");
      if (alg_error_) fail(std::move(*alg_error_));
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    // Only keys of the header object itself count; an "alg" inside a nested object is passed over.
    if (depth_ == 1) {
      const bool is_alg = whole(s) == "alg";
      if (is_alg && seen_) fail(json::duplicate_field("alg"));
      seen_ = seen_ || is_alg;
      next_is_alg_ = is_alg;
    }
    // Cleared only after the comparison, because whole() may return a view into this buffer.
    buf_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (takes_value()) {
      const std::string_view name = whole(s);
      if (auto a = algorithm_from_name(name))
        alg = *a;
      else
        alg_error_ = "unknown variant `" + std::string(name) + "`";
    } else if (depth_ == 0) {
      // The entire document is a string, not an object.
      fail(json::invalid_type(json::Value(std::string(whole(s))), "struct Header"));
    }
    buf_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) { return part(s); }
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) { return scalar(json::Value(b)); }
  bool on_null(bj::error_code&) { return scalar(json::Value()); }

 private:
  void fail(std::string text) {
    // The first error wins; later ones are dropped.
    if (!error) error = std::move(text);
  }
  // The value after the "alg" key of the header object.
  bool takes_value() {
    if (depth_ != 1 || !next_is_alg_) return false;
    next_is_alg_ = false;
    return true;
  }
  bool part(bj::string_view s) {
    // Text nested deeper is never looked at, so it is not collected.
    if (depth_ <= 1) buf_.append(s.data(), s.size());
    return true;
  }
  std::string_view whole(bj::string_view s) {
    // A token that arrived in one piece is used in place, without a copy. Otherwise the last piece
    // completes the buffer, and the view holds only until the buffer changes.
    if (buf_.empty()) return {s.data(), s.size()};
    buf_.append(s.data(), s.size());
    return buf_;
  }
  bool scalar(const json::Value& v) {
    if (takes_value()) alg_error_ = json::invalid_type(v, "enum Algorithm");
    else if (depth_ == 0) fail(json::invalid_type(v, "struct Header"));
    return true;
  }
  bool number(bj::string_view s) {
    const bool alg_value = takes_value();
    // The number is built only when an error message has to show it; in all other places its text
    // is ignored.
    if (alg_value || depth_ == 0) {
      auto n = json::sax::number_from_text(std::string(whole(s)), true);
      const json::Value v = n ? json::Value(std::move(*n)) : json::Value();
      if (alg_value) alg_error_ = json::invalid_type(v, "enum Algorithm");
      else fail(json::invalid_type(v, "struct Header"));
    }
    buf_.clear();
    return true;
  }
  bool container(const json::Value& v) {
    // Must be asked before the depth grows, since takes_value() answers only at depth 1.
    if (takes_value()) alg_error_ = json::invalid_type(v, "enum Algorithm");
    else if (depth_ == 0) fail(json::invalid_type(v, "struct Header"));
    ++depth_;
    return true;
  }

  // 0 outside the header object, 1 directly inside it, more within nested containers.
  std::size_t depth_ = 0;
  bool seen_ = false;
  bool next_is_alg_ = false;
  std::optional<std::string> alg_error_;  // what is wrong with the value of "alg"
  // Pieces of a key, string or number that the tokenizer delivers in parts; empty between tokens.
  std::string buf_;
};

}  // namespace

namespace {

// The header segment that encode() writes for each algorithm.
const std::array<std::string, std::size(kNames)>& own_headers() {
  // Built on first use; initialization of a local static is thread-safe, and the table is only
  // read afterwards.
  static const auto headers = [] {
    std::array<std::string, std::size(kNames)> h;
    for (size_t i = 0; i < h.size(); ++i) {
      const std::string json = "{\"typ\":\"JWT\",\"alg\":\"" + std::string(kNames[i]) + "\"}";
      h[i] = b64_encode(byte_span(json));
    }
    return h;
  }();
  return headers;
}

}  // namespace

Result<Algorithm, Error> decode_header(std::string_view segment) {
  // Nearly every token carries a header this library wrote: its algorithm is
  // known without decoding it.
  if (segment == own_headers()[static_cast<size_t>(Algorithm::HS256)]) return Algorithm::HS256;
  auto bytes = b64_decode(segment);
  if (!bytes) return Err(std::move(bytes).error());
  std::string_view text = char_view(*bytes);
  std::optional<std::string> error;
  std::optional<Algorithm> alg;
  auto parse_error = json::sax::run<HeaderReader>(text, json::ParseOptions{}, [&](HeaderReader& r) {
    error = std::move(r.error);
    alg = r.alg;
  });
  if (parse_error) return Err(err(Error::Kind::Json, parse_error->display()));
  // Syntax errors come first, then what HeaderReader objected to. An unknown name such as "none"
  // is therefore a Json error, not InvalidAlgorithm.
  if (error) return Err(err(Error::Kind::Json, std::move(*error)));
  // Holds a value here: a missing or bad "alg", or a document that is not an object, has already
  // returned through `error`.
  return *alg;
}

Result<std::string, Error> encode(Algorithm alg, std::string_view payload_json, const Key& key) {
  const Provider* p = default_provider();
  if (!p) return Err(err(Error::Kind::NoProvider));
  auto signer = p->signer_for(alg, key);
  if (!signer) return Err(std::move(signer).error());
  const std::string& header = own_headers()[static_cast<size_t>(alg)];
  std::string token;
  // Room for both dots and a 64-byte signature, which takes 86 characters unpadded. A longer
  // signature only makes the string grow.
  token.reserve(header.size() + 2 + base64_encoded_size(payload_json.size(), Base64Kind::UrlSafeNoPad) +
                base64_encoded_size(64, Base64Kind::UrlSafeNoPad));
  token += header;
  token += '.';
  base64_encode_append(token, byte_span(payload_json),
                       Base64Kind::UrlSafeNoPad);
  // Signs header "." payload, the same text that split() returns as signing_input, so the second
  // dot must not be appended before this.
  auto sig = (*signer)->sign(byte_span(token));
  if (!sig) return Err(std::move(sig).error());
  token += '.';
  base64_encode_append(token, *sig, Base64Kind::UrlSafeNoPad);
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
  // The token names its own algorithm, so the caller's list decides before any verifier is made.
  // An empty list refuses every token.
  if (std::find(accepted.begin(), accepted.end(), *alg) == accepted.end())
    return Err(err(Error::Kind::InvalidAlgorithm, std::string(algorithm_name(*alg))));
  auto verifier = p->verifier_for(*alg, key);
  if (!verifier) return Err(std::move(verifier).error());
  auto sig = b64_decode(parts->signature);
  if (!sig) return Err(std::move(sig).error());
  const auto& input = parts->signing_input;
  // The signature covers the encoded text as received, not the decoded bytes.
  auto ok = (*verifier)->verify(byte_span(input), *sig);
  if (!ok) return Err(std::move(ok).error());
  // Decoded last, so no payload bytes are returned unless the signature matched. Whether they are
  // valid JSON is left to the caller.
  return b64_decode(parts->payload);
}

Result<std::vector<uint8_t>, Error> decode_unverified(std::string_view token) {
  auto parts = split(token);
  if (!parts) return Err(std::move(parts).error());
  // The algorithm is discarded, but a header that does not decode or names an unknown algorithm
  // still fails the call.
  auto alg = decode_header(parts->header);
  if (!alg) return Err(std::move(alg).error());
  return b64_decode(parts->payload);
}

}  // namespace zv::token::jwt
