/*
 * Exercises raw deflate and gzip in both directions, first as one-shot calls and then through the
 * streaming encoder and decoder. Whatever one side packs, the other must restore, and streaming
 * must agree with the one-shot result however the data is cut up. Damaged, truncated, oversized
 * and overlong inputs must each give their own error kind, and a decoder that has failed keeps its
 * error.
 */
#include "base/deflate.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "testing/result_matchers.h"

namespace zv {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Repeats a 20-byte phrase, so the data compresses well and is the same on every run.
std::vector<uint8_t> repetitive(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("the quick brown fox "[i % 20]);
  return v;
}

TEST(Deflate, RoundTripsAtEveryLevel) {
  // The random input is hard to compress and, at 70000 bytes, exceeds the 65535 a stored block can
  // hold, so level 0 needs more than one block.
  const std::vector<std::vector<uint8_t>> inputs = {{}, bytes_of("a"), repetitive(100000), random_bytes(70000)};
  for (int level : {-1, 0, 1, 6, 9}) {
    for (const auto& in : inputs) {
      auto raw = deflate_raw(in, level);
      ASSERT_THAT(raw, IsOk());
      auto back = inflate_raw(*raw);
      ASSERT_THAT(back, IsOk()) << back.error().display();
      EXPECT_EQ(*back, in);

      auto gz = gzip_compress(in, level);
      ASSERT_THAT(gz, IsOk());
      // A gzip stream has at least a 10-byte header and an 8-byte trailer.
      ASSERT_GE(gz->size(), 18u);
      EXPECT_EQ((*gz)[0], 0x1f);
      EXPECT_EQ((*gz)[1], 0x8b);
      auto ungz = gunzip(*gz);
      ASSERT_THAT(ungz, IsOk()) << ungz.error().display();
      EXPECT_EQ(*ungz, in);
    }
  }
}

TEST(Deflate, KnownStreams) {
  // A raw stream is bare: no zlib header (0x78) and no gzip magic.
  auto raw = deflate_raw(bytes_of("hello hello hello hello"));
  ASSERT_THAT(raw, IsOk());
  EXPECT_NE((*raw)[0], 0x78);
  // The input is 23 bytes long, so the repeats must have been compressed.
  EXPECT_LT(raw->size(), 23u);
  // Stored block of "abc" and a fixed-Huffman empty block, written by hand.
  const std::vector<uint8_t> stored = {0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'};
  // The first byte marks a final stored block; 03 00 is the length 3, low byte first, and fc ff
  // its complement. In the empty block, 0x03 sets the final bit and type 1, and the zero bits that
  // follow are the end-of-block code.
  EXPECT_EQ(*inflate_raw(stored), bytes_of("abc"));
  EXPECT_TRUE(inflate_raw(std::vector<uint8_t>{0x03, 0x00})->empty());
  // Level 0 stores.
  auto level0 = deflate_raw(bytes_of("abc"), 0);
  EXPECT_EQ(*level0, stored);
}

TEST(Deflate, DecodeFailures) {
  using K = CompressError::Kind;
  const std::vector<uint8_t> good = *deflate_raw(repetitive(5000));
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<uint8_t> bad_block = {0x07, 0x00};  // block type 3 is reserved
  std::vector<uint8_t> gz = *gzip_compress(repetitive(5000));
  std::vector<uint8_t> gz_bad_crc = gz;
  // The last 8 bytes are the CRC-32 and then the length, so size - 6 falls on the third byte of
  // the checksum and leaves the length intact.
  gz_bad_crc[gz.size() - 6] ^= 1;

  struct Case {
    const char* name;
    Result<std::vector<uint8_t>, CompressError> got;
    K kind;
  };
  // The gzip stream read as raw fails on its first byte: the low three bits of 0x1f are all set,
  // which means a final block of the reserved type 3.
  Case cases[] = {
      {"empty raw", inflate_raw({}), K::Truncated},
      {"truncated raw", inflate_raw(truncated), K::Truncated},
      {"trailing raw", inflate_raw(trailing), K::TrailingData},
      {"reserved block", inflate_raw(bad_block), K::Corrupt},
      {"limit", inflate_raw(good, 4999), K::TooLarge},
      {"gzip as raw", inflate_raw(gz), K::Corrupt},
      {"raw as gzip", gunzip(good), K::Corrupt},
      {"gzip crc", gunzip(gz_bad_crc), K::Corrupt},
      {"gzip limit", gunzip(gz, 100), K::TooLarge},
  };
  for (auto& c : cases) {
    ASSERT_THAT(c.got, IsErr()) << c.name;
    EXPECT_EQ(c.got.error().kind, c.kind) << c.name << ": " << c.got.error().display();
  }
  // The limit is inclusive: 5000 bytes fit a limit of 5000, while 4999 failed in the table.
  EXPECT_TRUE(inflate_raw(good, 5000).ok());
  // Here the second argument is a level, and 10 is above the highest one, 9.
  EXPECT_FALSE(deflate_raw(good, 10).ok());
}

TEST(Deflate, EncoderStreamsTheSameDataAsOneShot) {
  const auto input = repetitive(200000);
  RawDeflateEncoder enc(6);
  std::vector<uint8_t> all;
  // Makes 25 writes, the last of 3392 bytes. Output is taken after each one, so the pieces must
  // join up without a gap or a repeat.
  for (size_t pos = 0; pos < input.size(); pos += 8192) {
    enc.write(std::span(input).subspan(pos, std::min<size_t>(8192, input.size() - pos)));
    auto piece = enc.take_output();
    all.insert(all.end(), piece.begin(), piece.end());
  }
  EXPECT_FALSE(enc.finished());
  enc.finish();
  EXPECT_TRUE(enc.finished());
  // finish() can still produce output, so the rest has to be collected after it.
  all.insert(all.end(), enc.output().begin(), enc.output().end());
  EXPECT_EQ(*inflate_raw(all), input);
  // Same compressor settings, same bytes.
  EXPECT_EQ(all, *deflate_raw(input, 6));

  RawDeflateEncoder empty;
  empty.finish();
  EXPECT_TRUE(inflate_raw(empty.output())->empty());
}

TEST(Deflate, DecoderAcceptsArbitraryPieces) {
  const auto input = repetitive(100000);
  const auto packed = *deflate_raw(input);
  // The largest piece exceeds the packed stream and feeds it in one write; a piece of 1 splits
  // every multi-byte field and code.
  for (size_t piece : {1u, 7u, 1000u, 1u << 20}) {
    RawInflateDecoder dec;
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos < packed.size(); pos += piece) {
      // The end must be recognised with the last piece and not before it.
      ASSERT_FALSE(dec.finished());
      ASSERT_TRUE(dec.write(std::span(packed).subspan(pos, std::min(piece, packed.size() - pos)), out).ok());
    }
    EXPECT_TRUE(dec.finished());
    EXPECT_EQ(dec.total_out(), input.size());
    EXPECT_EQ(out, input);
  }
}

TEST(Deflate, DecoderFailuresStick) {
  using K = CompressError::Kind;
  const auto packed = *deflate_raw(repetitive(100000));
  {
    RawInflateDecoder dec(50000);
    std::vector<uint8_t> out;
    auto r = dec.write(packed, out);
    ASSERT_THAT(r, IsErr());
    EXPECT_EQ(r.error().kind, K::TooLarge);
    EXPECT_LE(out.size(), 50000u + 16384u);  // stopped within one step of the cap
    // An empty write brings no new data, so the error it returns is the remembered one.
    EXPECT_EQ(dec.write({}, out).error().kind, K::TooLarge);
  }
  {
    RawInflateDecoder dec;
    std::vector<uint8_t> out;
    const std::vector<uint8_t> junk = {0x07, 0x00, 0x00};
    EXPECT_EQ(dec.write(junk, out).error().kind, K::Corrupt);
  }
  {
    RawInflateDecoder dec;
    std::vector<uint8_t> out;
    // This write completes the stream, so the extra byte is refused although it comes in a later
    // call.
    ASSERT_TRUE(dec.write(packed, out).ok());
    const std::vector<uint8_t> more = {0};
    EXPECT_EQ(dec.write(more, out).error().kind, K::TrailingData);
  }
}

}  // namespace
}  // namespace zv
