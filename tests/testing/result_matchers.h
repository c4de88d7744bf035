// GoogleTest matchers for zv::Result: a failed expectation prints what the
// result held (the value, or the error with its display text where it has one).
//
//   EXPECT_THAT(parse(x), IsOk());
//   ASSERT_THAT(parse(x), IsOkAndHolds(42));
//   EXPECT_THAT(parse(y), IsErr());
//   EXPECT_THAT(parse(y), IsErrWith(Property(&ParseError::kind, Kind::Bad)));
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace zv {

namespace testing_detail {

template <class V>
void print_held(const V& v, std::ostream* os) {
  if constexpr (requires { v.display(); }) {
    *os << '"' << v.display() << '"';
    if constexpr (requires { v.debug(); }) *os << " " << v.debug();
  } else {
    *os << ::testing::PrintToString(v);
  }
}

}  // namespace testing_detail

// Found by argument-dependent lookup when GoogleTest prints a Result.
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "Ok(";
    if constexpr (std::is_same_v<T, Unit>)
      *os << "()";
    else
      testing_detail::print_held(*r, os);
  } else {
    *os << "Err(";
    testing_detail::print_held(r.error(), os);
  }
  *os << ")";
}

}  // namespace zv

namespace zv::test {

// The result holds a value.
MATCHER(IsOk, "is Ok") {
  if (arg.ok()) return true;
  *result_listener << "which is an error";
  return false;
}

// The result holds a value that matches `m` (a value or a matcher).
MATCHER_P(IsOkAndHolds, m, "is Ok and holds " + ::testing::PrintToString(m)) {
  if (!arg.ok()) {
    *result_listener << "which is an error";
    return false;
  }
  return ::testing::ExplainMatchResult(m, *arg, result_listener);
}

// The result holds an error.
MATCHER(IsErr, "is an error") {
  if (!arg.ok()) return true;
  *result_listener << "which is Ok";
  return false;
}

// The result holds an error that matches `m` (a value or a matcher).
MATCHER_P(IsErrWith, m, "is an error matching " + ::testing::PrintToString(m)) {
  if (arg.ok()) {
    *result_listener << "which is Ok";
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.error(), result_listener);
}

}  // namespace zv::test
