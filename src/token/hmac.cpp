#include "token/hmac.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace zv::token {
namespace {

const char* digest_name(HmacHash hash) {
  switch (hash) {
    case HmacHash::Sha256: return "SHA256";
    case HmacHash::Sha384: return "SHA384";
    case HmacHash::Sha512: return "SHA512";
  }
  return "SHA256";
}

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct CtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MAC_CTX, CtxFree>;

// A context per hash with its digest already set, made once: setting the
// digest looks it up by name, which costs more than the MAC of a short
// message. Calls duplicate it and key the copy; the template itself is only
// ever read, which OpenSSL allows from any number of threads.
Ctx make_template(HmacHash hash) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  Ctx ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(hash)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

const EVP_MAC_CTX* template_for(HmacHash hash) {
  static const Ctx templates[] = {make_template(HmacHash::Sha256), make_template(HmacHash::Sha384),
                                  make_template(HmacHash::Sha512)};
  return templates[static_cast<size_t>(hash)].get();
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

Result<std::vector<uint8_t>, std::string> hmac(HmacHash hash, std::span<const uint8_t> key,
                                               std::span<const uint8_t> message) {
  const EVP_MAC_CTX* tmpl = template_for(hash);
  if (!tmpl) return Err(openssl_error("HMAC unavailable"));
  Ctx ctx(EVP_MAC_CTX_dup(tmpl));
  if (!ctx) return Err(openssl_error("HMAC context"));
  // A null key would mean "keep the previous key"; the empty key needs a real pointer.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* k = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1) return Err(openssl_error("HMAC init"));
  if (EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) return Err(openssl_error("HMAC update"));
  std::vector<uint8_t> out(hmac_size(hash));
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) return Err(openssl_error("HMAC final"));
  out.resize(len);
  return out;
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zv::token
