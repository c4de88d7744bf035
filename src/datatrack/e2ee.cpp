/*
 * Turns a byte string from the host into a fixed-size IV, checking the length before it copies.
 */
#include "datatrack/e2ee.h"

#include <algorithm>

namespace zv::datatrack {

Result<InitializationVector, std::string> iv_from_bytes(std::span<const uint8_t> bytes) {
  InitializationVector iv;
  if (bytes.size() != iv.size()) return Err(std::string("IV must be exactly 12 bytes"));
  std::copy(bytes.begin(), bytes.end(), iv.begin());
  return iv;
}

}  // namespace zv::datatrack
