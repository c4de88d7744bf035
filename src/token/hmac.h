// HMAC over SHA-2 (RFC 2104) through OpenSSL 3's EVP_MAC interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace zv::token {

enum class HmacHash : uint8_t { Sha256, Sha384, Sha512 };

// MAC length in bytes: 32, 48 or 64.
size_t hmac_size(HmacHash hash);

// The MAC of `message` under `key` (any length, the empty key included).
// Fails only when OpenSSL does; the error is its description.
Result<std::vector<uint8_t>, std::string> hmac(HmacHash hash, std::span<const uint8_t> key,
                                               std::span<const uint8_t> message);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace zv::token
