// Secure random bytes and integers from the operating system's generator
// (through OpenSSL), and random UUID version 4 texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zv {

// Fills `out` with cryptographically secure random bytes. Throws
// std::runtime_error when the generator fails, which a healthy system never does.
void random_fill(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t n);

uint32_t random_u32();
uint64_t random_u64();
// Uniform in [0, bound); bound must be non-zero.
uint64_t random_below(uint64_t bound);

// A random UUID version 4 in the hyphenated lower-case form of 36 characters,
// e.g. "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::string uuid_v4();

}  // namespace zv
