// Helpers for the protocol tests: hex literals and decode shorthands.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/messages.h"
#include "testing/result_matchers.h"

namespace zv::test {

using namespace ::zv::proto;

// "0a 03 61" -> bytes; spaces ignored.
inline Bytes hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // An allocation of exactly the input's size, so reading past it is caught.
  return Bytes::copy_from(std::span<const std::uint8_t>(out));
}

inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// The full error text of decoding `h` as T, or "ok".
template <class T>
std::string decode_text(std::string_view h) {
  auto r = proto::decode<T>(hex(h));
  return r ? std::string("ok") : r.error().display();
}

template <class T>
T decode_ok(std::string_view h) {
  auto r = proto::decode<T>(hex(h));
  EXPECT_THAT(r, ::zv::test::IsOk()) << (r ? "" : r.error().display());
  return r ? std::move(r).value() : T{};
}

// Encodes and checks that encoded_len agrees.
template <class T>
std::string encode_hex(const T& m) {
  Bytes b = proto::encode(m);
  EXPECT_EQ(b.size(), proto::encoded_len(m));
  return to_hex(b);
}

// A length-delimited record: the key's hex, the body's length as a varint, the body.
inline std::string ld(std::string_view key, std::string_view body) {
  std::size_t n = hex(body).size();
  std::string out(key);
  static const char* d = "0123456789abcdef";
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out += ' ';
    out += d[b >> 4];
    out += d[b & 15];
  } while (n);
  out += ' ';
  out += body;
  return out;
}

inline const std::string kPrefix = "failed to decode Protobuf message: ";

}  // namespace zv::test
