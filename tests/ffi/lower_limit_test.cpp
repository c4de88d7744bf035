// Counts above i32 cannot be written; the call fails with code 2 instead of
// ending the process. Exercised on the writer directly: a real 2 GiB value is
// not needed to reach the check.
#include <gtest/gtest.h>

#include "ffi/frame.h"

namespace zv::ffi {
namespace {

TEST(LowerLimit, CountsAboveI32AreRefused) {
  ByteVec out;
  put_count(out, 2147483647u);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_THROW(put_count(out, 2147483648u), LowerError);
  EXPECT_EQ(out.size(), 4u);
}

TEST(LowerLimit, RefusalBecomesAFailedCall) {
  CallStatus st{0, kEmptyBuffer};
  ValueBuffer r = call_sync<ValueBuffer, void>(&st, []() -> ValueBuffer {
    ByteVec out;
    put_count(out, size_t{1} << 31);
    return std::move(out).release();
  });
  EXPECT_EQ(r.data, nullptr);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(st.error.data), st.error.len),
            "length 2147483648 does not fit an i32 count");
  buffer_free(st.error, nullptr);
}

}  // namespace
}  // namespace zv::ffi
