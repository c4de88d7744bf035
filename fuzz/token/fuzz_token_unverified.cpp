// Token readers on arbitrary input. The first byte picks the mode:
//   even: the rest is a token for the unverified reader (and the verifier);
//   odd:  the rest is a payload, signed here so that verification gets past
//         the signature and reaches the claim reading and checks.
// Checked: nothing crashes; claims that verify also read unverified, equal;
// claims that read back write and read again to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "token/access_token.h"
#include "token/hmac.h"

using namespace zv;
using namespace zv::token;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";

std::string sign(std::string_view payload) {
  std::string input = base64_encode(std::string_view(R"({"typ":"JWT","alg":"HS256"})"), Base64Kind::UrlSafeNoPad) +
                      "." + base64_encode(payload, Base64Kind::UrlSafeNoPad);
  auto mac = hmac(HmacHash::Sha256, byte_span(kSecret), byte_span(input));
  return input + "." + base64_encode(std::span<const uint8_t>(mac), Base64Kind::UrlSafeNoPad);
}

void check_round_trip(const Claims& c) {
  auto text = c.serialize();
  if (!text) return;  // only an unnamed enumeration value can stop the writer
  auto back = Claims::deserialize(*text);
  if (!back || !(*back == c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token = (data[0] & 1) ? sign(rest) : std::string(rest);

  auto unverified = claims_from_unverified(token);
  if (unverified) check_round_trip(*unverified);
  auto verified = TokenVerifier::with_api_key("fuzz-key", std::string(kSecret)).verify(token);
  if (verified) {
    if (!unverified || !(*unverified == *verified)) std::abort();
  }
  return 0;
}
