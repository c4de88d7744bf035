// InitializationVector on the boundary: a byte string of exactly 12 bytes.
#pragma once

#include "datatrack/e2ee.h"
#include "ffi/value.h"

namespace zv::ffi {

using InitializationVector = ::zv::datatrack::InitializationVector;

template <>
struct Conv<InitializationVector> {
  static void write(const InitializationVector& v, ByteVec& out) {
    put_count(out, v.size());
    out.append(v.data(), v.size());
  }
  static InitializationVector read(Reader& r) {
    auto iv = ::zv::datatrack::iv_from_bytes(read_byte_string(r));
    if (!iv) lift_fail(iv.error());
    return *iv;
  }
};

}  // namespace zv::ffi
