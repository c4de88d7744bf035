/*
 * Checks the streaming JSON writer and format_double by exact output, then feeds their text to the
 * parser to see that nothing is lost. The writer is driven by chained calls in document order and
 * supplies commas and colons itself; its text is read with str() or moved out with take().
 */
#include "base/json_writer.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/result_matchers.h"

namespace zv::json {
namespace {

using ::zv::test::IsOk;

TEST(JsonWriter, CompactStructureInCallerOrder) {
  Writer w;
  w.begin_object();
  w.key("z").begin_array().int64(-1).uint64(18446744073709551615u).begin_object().key("b").null().end_object();
  w.begin_array().end_array().end_array();
  w.key("a").begin_object().end_object();
  w.key("s").string("x").key("t").boolean(true).key("f").boolean(false).key("d").number(2.0);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"z":[-1,18446744073709551615,{"b":null},[]],"a":{},"s":"x","t":true,"f":false,"d":2.0})");

  Writer top;
  top.begin_array().end_array();
  EXPECT_EQ(std::move(top).take(), "[]");
  Writer scalar;
  scalar.string("only");
  EXPECT_EQ(scalar.str(), "\"only\"");
}

TEST(JsonWriter, StringEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9\xf0\x9f\x98\x80", "\"h\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) {
    Writer w;
    // The same text is used as key and as value, since both need the same escaping. For the empty
    // row this writes an object with an empty key.
    w.begin_object().key(in).string(in).end_object();
    EXPECT_EQ(w.str(), "{" + want + ":" + want + "}");
    // And the reader gives the text back.
    auto v = parse(w.str());
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ((*v->if_object())[0].key, in);
    EXPECT_EQ(*(*v->if_object())[0].value.if_string(), in);
  }
}

TEST(JsonWriter, DoubleForms) {
  // Plain digits are used from 1e-5 up to below 1e16, and an exponent outside that span. Whole
  // values keep ".0" so that they read back as doubles. The literal 9007199254740993.0 is 2^53 +
  // 1, which no double can hold, so it is already ...992 before formatting.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.23e20, "1.23e20"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {DBL_MAX, "1.7976931348623157e308"},
      {4.9406564584124654e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_double(v), want) << want;
}

TEST(JsonWriter, DoublesReadBackExactly) {
  // The fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the whole exponent range, including subnormals, which a
    // uniform range of values would hardly touch.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN have no JSON spelling.
    if (!std::isfinite(v)) continue;
    std::string text = format_double(v);
    auto parsed = parse(text);
    ASSERT_THAT(parsed, IsOk()) << text;
    const Number* n = parsed->if_number();
    ASSERT_NE(n, nullptr) << text;
    EXPECT_EQ(n->kind(), NumberKind::Double) << text;
    // The bytes are compared because == would let -0.0 pass for 0.0.
    EXPECT_EQ(std::memcmp(&v, &(const double&)n->to_double(), sizeof v), 0) << text;
  }
}

}  // namespace
}  // namespace zv::json
