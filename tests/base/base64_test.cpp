/*
 * Pins down the encoder and the decoder for the three Base64 kinds: published vectors, the symbols
 * that differ between alphabets, and round trips over many lengths. The decoder is strict, so a
 * table of bad inputs fixes which error each one gives, along with the offset and byte it reports.
 * Encoded text has one accepted form per kind, which is why missing padding and stray trailing
 * bits are errors too.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/result_matchers.h"

namespace zv {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using K = Base64Error::Kind;

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// RFC 4648 section 10, in each of the three forms.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, standard, nopad;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  // None of these vectors contains a symbol for 62 or 63, so both padded kinds share one expected
  // text.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain, Base64Kind::Standard), c.standard);
    EXPECT_EQ(base64_encode(c.plain, Base64Kind::UrlSafe), c.standard);
    EXPECT_EQ(base64_encode(c.plain, Base64Kind::UrlSafeNoPad), c.nopad);
    for (auto [kind, enc] : {std::pair{Base64Kind::Standard, c.standard}, std::pair{Base64Kind::UrlSafe, c.standard},
                             std::pair{Base64Kind::UrlSafeNoPad, c.nopad}}) {
      auto d = base64_decode(enc, kind);
      ASSERT_THAT(d, IsOk()) << enc;
      EXPECT_EQ(text(*d), c.plain);
    }
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // The 24 bits split into the six-bit values 62, 63, 62, 63, so the output consists of just the
  // symbols in which the alphabets differ. A lone 0xff further down gives 63 and then 48, which is
  // "_w" plus padding.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes, Base64Kind::Standard), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Kind::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(bytes, Base64Kind::UrlSafeNoPad), "-_-_");
  EXPECT_EQ(base64_encode(std::string_view("\xff"), Base64Kind::UrlSafe), "_w==");
}

TEST(Base64, StrictDecodingRejects) {
  struct Case {
    Base64Kind kind;
    std::string_view input;
    Base64Error error;
  };
  // The order of the checks shows where an input breaks several rules: "Z===" is reported for its
  // length, not its padding. For the last group, one byte takes six bits from the first symbol and
  // two from the second, so the low four bits of the second must be zero. 'g' is 100000 and
  // passes; 'h' is 100001 and fails at offset 1. With two bytes the low two bits of the third
  // symbol must be zero, so '8' (111100) passes and '9' (111101) fails.
  const Case cases[] = {
      // characters of the other alphabet, whitespace, padding inside
      {Base64Kind::Standard, "-_-_", {K::InvalidByte, 0, '-'}},
      {Base64Kind::UrlSafe, "+/+/", {K::InvalidByte, 0, '+'}},
      {Base64Kind::UrlSafeNoPad, "ab/d", {K::InvalidByte, 2, '/'}},
      {Base64Kind::Standard, "Zm9v\nYmFy", {K::InvalidByte, 4, '\n'}},
      {Base64Kind::Standard, "Zg==Zg==", {K::InvalidByte, 2, '='}},
      {Base64Kind::UrlSafeNoPad, "Zg==", {K::InvalidByte, 2, '='}},
      {Base64Kind::UrlSafeNoPad, "Zm8=", {K::InvalidByte, 3, '='}},
      // lengths no encoding has
      {Base64Kind::UrlSafeNoPad, "Z", {K::InvalidLength}},
      {Base64Kind::UrlSafeNoPad, "Zm9vY", {K::InvalidLength}},
      {Base64Kind::Standard, "Zm9", {K::InvalidLength}},
      {Base64Kind::Standard, "Z===", {K::InvalidLength}},
      // padding missing, short or long
      {Base64Kind::Standard, "Zg", {K::InvalidLength}},
      {Base64Kind::UrlSafe, "Zg=", {K::InvalidPadding}},
      {Base64Kind::Standard, "Zm8==", {K::InvalidPadding}},
      {Base64Kind::Standard, "Zm9v====", {K::InvalidPadding}},
      {Base64Kind::Standard, "====", {K::InvalidPadding}},
      // non-canonical trailing bits
      {Base64Kind::Standard, "Zh==", {K::InvalidLastSymbol, 1, 'h'}},
      {Base64Kind::UrlSafeNoPad, "Zh", {K::InvalidLastSymbol, 1, 'h'}},
      {Base64Kind::UrlSafe, "Zm9=", {K::InvalidLastSymbol, 2, '9'}},
      {Base64Kind::UrlSafeNoPad, "Zm9", {K::InvalidLastSymbol, 2, '9'}},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.input, c.kind);
    ASSERT_THAT(d, IsErr()) << c.input;
    // Compares the whole error, so a right kind with a wrong offset or byte fails as well.
    EXPECT_EQ(d.error(), c.error) << c.input << ": " << d.error().display();
  }
}

TEST(Base64, ErrorTexts) {
  // The symbol is printed as its decimal byte value: '*' is 42 and 'h' is 104.
  EXPECT_EQ((Base64Error{K::InvalidByte, 3, '*'}).display(), "Invalid symbol 42, offset 3.");
  EXPECT_EQ((Base64Error{K::InvalidLength}).display(), "Invalid input length.");
  EXPECT_EQ((Base64Error{K::InvalidLastSymbol, 1, 'h'}).display(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ((Base64Error{K::InvalidPadding}).display(), "Invalid padding");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  for (auto kind : {Base64Kind::Standard, Base64Kind::UrlSafe, Base64Kind::UrlSafeNoPad}) {
    // Lengths 0 to 69 cover each remainder modulo 3, and so each padding case, many times over.
    // The last length replaces the random data with a fixed pattern, i * 37 modulo 256, which
    // repeats on every run.
    for (size_t n = 0; n < 70; ++n) {
      std::vector<uint8_t> data = random_bytes(n);
      if (n == 69)
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37);
      std::string enc = base64_encode(data, kind);
      // The size is computed without encoding and must agree: one byte takes 4 characters with
      // padding and 2 without.
      EXPECT_EQ(enc.size(), base64_encoded_size(n, kind));
      auto dec = base64_decode(enc, kind);
      ASSERT_THAT(dec, IsOk()) << enc;
      EXPECT_EQ(*dec, data);
    }
  }
}

}  // namespace
}  // namespace zv
