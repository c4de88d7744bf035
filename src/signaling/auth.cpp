/*
 * Builds the bearer Authorization header, passing a rejected token on as an error.
 */
#include "signaling/auth.h"

namespace zv::signaling {

Result<std::string, SignalSessionError> bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  // The unsigned cast keeps bytes such as 0xE9 passing; as a signed char it would be -23, below
  // 0x20.
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Err(SignalSessionError::token_format());
  }
  return value;
}

Result<std::vector<net::Header>, SignalSessionError> authorization_headers(std::string_view token) {
  auto value = bearer_header_value(token);
  if (!value) return Err(std::move(value).error());
  return std::vector<net::Header>{{"Authorization", std::move(value).value()}};
}

}  // namespace zv::signaling
