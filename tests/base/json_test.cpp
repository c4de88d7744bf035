/*
 * Runs the JSON parser over good and bad documents, then checks the separate reader for double
 * text and the wording used to describe values in error messages. Good documents go through
 * parse_ok, which hands back the value tree, and bad ones through parse_error, which cuts the
 * result down to a message that a table can hold. The typed accessors return null when the value
 * is of another kind, so the tests assert on the pointer before following it wherever a wrong kind
 * would otherwise crash a table loop. No test leaves state behind for another.
 */
#include "base/json.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "testing/result_matchers.h"

namespace zv::json {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

// A failed parse is recorded with its text and position, and the caller goes on with a default
// Value. The check on ok() inside the message matters, because calling error() on a success ends
// the process.
Value parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_THAT(r, IsOk()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : Value();
}

// Gives the bare message without line and column, so one expected string serves wherever the error
// occurs. Success becomes "<ok>", which lets the same comparison state that a text must parse.
std::string parse_error(std::string_view text, const ParseOptions& o = {}) {
  auto r = parse(text, o);
  if (r.ok()) return "<ok>";
  return r.error().message;
}

// An object is a sequence of members, not a map. The key "b" occurs at index 0 and again at index
// 2, each with its own value, and the empty string is an ordinary key. Code that looks up a key
// has to decide for itself what a duplicate means.
TEST(JsonParse, ObjectsKeepEveryMemberInOrder) {
  Value v = parse_ok(R"({"b":1,"a":{"x":null},"b":"two","":true})");
  const Value::Object* o = v.if_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 4u);
  EXPECT_EQ((*o)[0].key, "b");
  EXPECT_EQ((*o)[1].key, "a");
  EXPECT_EQ((*o)[2].key, "b");
  EXPECT_EQ((*o)[3].key, "");
  EXPECT_EQ((*o)[0].value.if_number()->to_uint64(), 1u);
  EXPECT_EQ(*(*o)[2].value.if_string(), "two");
  EXPECT_EQ(*(*o)[3].value.if_bool(), true);
  const Value::Object* inner = (*o)[1].value.if_object();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_TRUE((*inner)[0].value.is_null());
}

TEST(JsonParse, ScalarsArraysAndWhitespace) {
  // Whitespace of all four JSON kinds stands before, between and after the tokens, so a parser
  // that skips it in only some of these places fails here.
  Value v = parse_ok(" \t\r\n[ true , false,null, \"s\" ,[], {} ]\n ");
  const Value::Array* a = v.if_array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 6u);
  EXPECT_EQ((*a)[0], Value(true));
  EXPECT_EQ((*a)[1], Value(false));
  EXPECT_TRUE((*a)[2].is_null());
  EXPECT_EQ((*a)[3], Value(std::string("s")));
  EXPECT_EQ((*a)[4], Value(Value::Array{}));
  EXPECT_EQ((*a)[5], Value(Value::Object{}));
  // A document need not be an object or array; a lone scalar is complete.
  EXPECT_TRUE(parse_ok("7").is_number());
  EXPECT_TRUE(parse_ok("\"top\"").is_string());
}

TEST(JsonParse, StringEscapesAndSplitPieces) {
  // Escapes make the tokenizer deliver a string in several pieces.
  Value v = parse_ok(R"(["a\u0000b\n\"\\\/\u00e9\ud83d\ude00", "\t"])");
  const auto& a = *v.if_array();
  // The explicit length is needed because the text holds a NUL, at which a plain C string would
  // end after "a". The 13 bytes are seven single-byte characters, two for U+00E9 and four for
  // U+1F600, which is joined from the surrogate pair d83d and de00.
  EXPECT_EQ(*a[0].if_string(), std::string("a\0b\n\"\\/\xc3\xa9\xf0\x9f\x98\x80", 13));
  EXPECT_EQ(*a[1].if_string(), "\t");
  std::string long_text(100000, 'x');
  // The escape comes just before the long run in both the key and the value, so each must be
  // joined from a short decoded piece and 100000 further bytes. Keys and values are both covered
  // because either could lose its first piece.
  std::string doc = "{\"k\\n" + long_text + "\":\"\\u0041" + long_text + "\"}";
  Value big = parse_ok(doc);
  EXPECT_EQ((*big.if_object())[0].key, "k\n" + long_text);
  EXPECT_EQ(*(*big.if_object())[0].value.if_string(), "A" + long_text);
}

// One number text with what each accessor must return. An empty optional means the conversion is
// refused, not that it is left unchecked.
struct NumberCase {
  const char* text;
  NumberKind kind;
  std::optional<int64_t> i;
  std::optional<uint64_t> u;
  double d;
};

TEST(JsonParse, NumbersKeepKindValueAndText) {
  constexpr auto kMax = std::numeric_limits<uint64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  // The kind follows the spelling first and the range second. 9223372036854775808 is one above
  // INT64_MAX, so it stays Uint but has no int64 form; 18446744073709551616 is one above the
  // uint64 range and becomes Double. A point or exponent also makes a Double, so "1e2" has no
  // integer form although its value is 100.
  const NumberCase cases[] = {
      {"0", NumberKind::Uint, 0, 0u, 0.0},
      {"-0", NumberKind::Int, 0, 0u, 0.0},
      {"42", NumberKind::Uint, 42, 42u, 42.0},
      {"-42", NumberKind::Int, -42, std::nullopt, -42.0},
      {"9223372036854775807", NumberKind::Uint, INT64_MAX, uint64_t{INT64_MAX}, 9223372036854775807.0},
      {"9223372036854775808", NumberKind::Uint, std::nullopt, uint64_t{1} << 63, 9223372036854775808.0},
      {"18446744073709551615", NumberKind::Uint, std::nullopt, kMax, 18446744073709551615.0},
      {"18446744073709551616", NumberKind::Double, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"-9223372036854775808", NumberKind::Int, kMin, std::nullopt, -9223372036854775808.0},
      {"-9223372036854775809", NumberKind::Double, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"1.0", NumberKind::Double, std::nullopt, std::nullopt, 1.0},
      {"1e2", NumberKind::Double, std::nullopt, std::nullopt, 100.0},
      {"1E+2", NumberKind::Double, std::nullopt, std::nullopt, 100.0},
      {"-1.50", NumberKind::Double, std::nullopt, std::nullopt, -1.5},
      {"0.1", NumberKind::Double, std::nullopt, std::nullopt, 0.1},
      // Correctly rounded, also at the edges of the range.
      {"1.7976931348623157e308", NumberKind::Double, std::nullopt, std::nullopt, DBL_MAX},
      {"2.2250738585072011e-308", NumberKind::Double, std::nullopt, std::nullopt, 2.2250738585072011e-308},
      {"4.9406564584124654e-324", NumberKind::Double, std::nullopt, std::nullopt, 4.9406564584124654e-324},
      {"1e-400", NumberKind::Double, std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    Value v = parse_ok(c.text);
    const Number* n = v.if_number();
    ASSERT_NE(n, nullptr) << c.text;
    EXPECT_EQ(n->kind(), c.kind) << c.text;
    EXPECT_EQ(n->to_int64(), c.i) << c.text;
    EXPECT_EQ(n->to_uint64(), c.u) << c.text;
    // Exact equality is intended: the parser must return the nearest double, so a tolerance would
    // hide an error in the last bit.
    EXPECT_EQ(n->to_double(), c.d) << c.text;
    // The source spelling survives, so "1E+2" and "-1.50" are not normalised.
    EXPECT_EQ(n->text(), c.text);
  }
  // Equality treats 0.0 and -0.0 as the same, so only the sign bit shows that underflow kept the
  // minus. The text "-0" differs because it is read as an integer, which has no negative zero.
  EXPECT_TRUE(std::signbit(parse_ok("-1e-400").if_number()->to_double()));
  EXPECT_TRUE(std::signbit(parse_ok("-0").if_number()->to_double()) == false);  // integer zero
}

TEST(JsonParse, MalformedInputFails) {
  // The message depends on where reading stops. In "01" the number is complete after the 0, so the
  // 1 counts as trailing, while "tru" is a valid beginning that runs out of input. A number too
  // large for a double is an error here, whereas one too small becomes zero.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{", "unexpected end of input"},
      {"[1,2", "unexpected end of input"},
      {"\"abc", "unexpected end of input"},
      {"1 2", "trailing characters"},
      {"{} x", "trailing characters"},
      {"01", "trailing characters"},
      {"1e400", "number out of range"},
      {"[-1e400]", "number out of range"},
      {"[1,]", "syntax error"},
      {"{\"a\":1,}", "syntax error"},
      {"/* c */ 1", "syntax error"},
      {"{\"a\" 1}", "syntax error"},
      {"{a:1}", "syntax error"},
      {"'a'", "syntax error"},
      {"nan", "syntax error"},
      {"+1", "syntax error"},
      {"1.", "syntax error"},
      {".5", "syntax error"},
      {"tru", "unexpected end of input"},
      {"\"\x01\"", "syntax error"},          // raw control character
      {"\"\\x\"", "syntax error"},           // unknown escape
      {"\"\xff\"", "syntax error"},          // invalid UTF-8
      {"\"\xed\xa0\x80\"", "syntax error"},  // UTF-8 encoded surrogate
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(parse_error(text), error) << text;
  // Lone surrogate escapes.
  EXPECT_NE(parse_error("\"\\ud800\""), "<ok>");
  EXPECT_NE(parse_error("\"\\udc00\""), "<ok>");
  // A high surrogate must be followed by a low one, and U+0041 is an ordinary letter. These three
  // cases require only a failure and leave the message open.
  EXPECT_NE(parse_error("\"\\ud800\\u0041\""), "<ok>");
}

TEST(JsonParse, ErrorPositions) {
  auto r = parse("{\n  \"a\": x}");
  ASSERT_THAT(r, IsErr());
  // The offset counts from 0, line and column from 1. The x is byte 9 and its line starts at byte
  // 2, so the column is 9 - 2 + 1 = 8.
  EXPECT_EQ(r.error().offset, 9u);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 8u);
  EXPECT_EQ(r.error().display(), "syntax error at line 2 column 8");
}

// Repeats the opening and closing text around one leaf: depth 2 with "[", "1" and "]" gives
// "[[1]]".
std::string nested(size_t depth, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Depth counts open containers, and the limit itself is still allowed: 128 levels pass by default
// and 129 fail. The scalar in the middle adds nothing.
TEST(JsonParse, DepthLimitFailsCleanly) {
  EXPECT_EQ(parse_error(nested(128, "[", "1", "]")), "<ok>");
  EXPECT_EQ(parse_error(nested(129, "[", "1", "]")), "recursion limit exceeded");
  EXPECT_EQ(parse_error(nested(128, "{\"a\":", "1", "}")), "<ok>");
  EXPECT_EQ(parse_error(nested(129, "{\"a\":", "1", "}")), "recursion limit exceeded");
  // Far beyond the limit, unterminated, and inside a member that a reader
  // would skip: never a stack overflow.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded");
  // Each of the 500,000 repeats opens an object and an array, so both container kinds are mixed a
  // million levels deep.
  EXPECT_EQ(parse_error("{\"unknown\":" + nested(500'000, "{\"x\":[", "0", "]}") + "}"), "recursion limit exceeded");

  ParseOptions shallow;
  // With a limit of 2, "[[]]" and "[{}]" both just fit, which shows that arrays and objects share
  // one count and that an empty container still uses a level.
  shallow.max_depth = 2;
  EXPECT_EQ(parse_error("[[]]", shallow), "<ok>");
  EXPECT_EQ(parse_error("[{}]", shallow), "<ok>");
  EXPECT_EQ(parse_error("[[[]]]", shallow), "recursion limit exceeded");
  EXPECT_EQ(parse_error("\"scalar\"", shallow), "<ok>");
}

// This reader accepts more than the JSON grammar does: a leading plus, a missing digit on one side
// of the point, leading zeros, and names for infinity and NaN in any of the tested letter cases.
// Overflow yields infinity instead of an error.
TEST(JsonParse, DoubleText) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last two rows have exponents too long to trust to a small integer. The first must still
  // reach infinity, while the second stays zero because its digits are all zero, whatever the
  // exponent.
  const std::pair<const char*, double> good[] = {
      {"1.5", 1.5},   {"+1.5", 1.5},      {"-2", -2.0},         {".5", 0.5},      {"5.", 5.0},
      {"1e5", 1e5},   {"1E-5", 1e-5},     {"0010", 10.0},       {"inf", inf},     {"-Infinity", -inf},
      {"INF", inf},   {"1e400", inf},     {"-1e400", -inf},     {"1e-400", 0.0},  {"0.1", 0.1},
      {"1e99999999999999999999", inf},    {"0.000e99999999999", 0.0},
  };
  for (const auto& [text, want] : good) {
    auto d = parse_double_text(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // NaN is unequal to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(parse_double_text("NaN").value()));
  EXPECT_TRUE(std::isnan(parse_double_text("-nan").value()));
  EXPECT_TRUE(std::signbit(parse_double_text("-0").value()));
  EXPECT_TRUE(std::signbit(parse_double_text("-1e-400").value()));
  // The whole text has to be a number, so surrounding spaces and leftovers such as "infinit" are
  // refused. The last entry is a digit outside ASCII.
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "nan(1)", "infinit",
                          "1.5.2", "--1", "+-1", "1,5", "١"}) {
    EXPECT_FALSE(parse_double_text(bad).has_value()) << bad;
  }
}

TEST(JsonParse, DescriptionsForReaderErrors) {
  // Scalars are quoted in the description, and a number keeps its source spelling, so "1.50" does
  // not shrink to 1.5. Containers are only named, which keeps messages short whatever they hold.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"5", "integer `5`"},
      {"1.50", "floating point `1.50`"},
      {"\"ab\"", "string \"ab\""},
      {"[1]", "array"},
      {"{}", "object"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(describe(parse_ok(text)), want) << text;
  EXPECT_EQ(invalid_type(parse_ok("[]"), "struct zorvane.RoomConfiguration"),
            "invalid type: array, expected struct zorvane.RoomConfiguration");
  EXPECT_EQ(duplicate_field("exp"), "duplicate field `exp`");
}

}  // namespace
}  // namespace zv::json
