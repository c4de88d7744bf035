/*
 * Checks MACs from one-shot hmac() calls and from reusable HmacKey objects against known answers.
 * Those answers are kept as lowercase hex text: hex() brings a computed MAC into that form for
 * comparison, and unhex() goes the other way where verify() and constant_time_equal() take raw
 * bytes. The tests share no state of their own, but the one that alternates keys depends on the
 * sequence in which it uses them.
 */
#include "token/hmac.h"

#include <gtest/gtest.h>

namespace zv::token {
namespace {

// Reads two digits at a time as one base-16 number, so "0102" gives the bytes 1 and 2. An odd last
// digit is dropped, and std::stoi throws if a pair does not start with a number.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  // Adding to i, not subtracting from the unsigned size, keeps the bound from wrapping when h is
  // empty.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the high four bits first: 0xb0 gives index 11, 'b', then index 0, '0'. The letters must
// stay lowercase because the expected MACs are compared as exact text.
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(Hmac, Rfc4231Vectors) {
  // 20 bytes fit in the block of every hash used here, while 131 exceed both the 64-byte block of
  // SHA-256 and the 128-byte block of SHA-384 and SHA-512, so the long key is hashed first in all
  // three.
  const std::string key20(20, '\x0b'), key131(131, '\xaa');
  struct Case {
    std::string key, data;
    std::string_view sha256, sha384, sha512;
  };
  const Case cases[] = {
      {key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19", 25),
       std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    // The message is streamed out on failure because the same three checks serve every case, and
    // the line number alone would not tell which one failed.
    EXPECT_EQ(hex(hmac(HmacHash::Sha256, byte_span(c.key), byte_span(c.data))), c.sha256) << c.data;
    EXPECT_EQ(hex(hmac(HmacHash::Sha384, byte_span(c.key), byte_span(c.data))), c.sha384) << c.data;
    EXPECT_EQ(hex(hmac(HmacHash::Sha512, byte_span(c.key), byte_span(c.data))), c.sha512) << c.data;
  }
  // Case 5: the first 128 bits of the MAC.
  std::string key5(20, '\x0c');
  // Two hex digits stand for one byte, so 32 characters are 16 bytes, or 128 bits. The cut is made
  // on the text, after the full MAC is computed.
  EXPECT_EQ(hex(hmac(HmacHash::Sha256, byte_span(key5), byte_span("Test With Truncation"))).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

TEST(Hmac, EmptyKeyIsAKeyLikeAnyOther) {
  // Python: hmac.new(b"", b"abc", "sha256")
  EXPECT_EQ(hex(hmac(HmacHash::Sha256, {}, byte_span("abc"))),
            "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
  // With key and message both empty only the length is checked: 384 / 8 = 48 bytes, and 512 / 8 =
  // 64 below.
  EXPECT_EQ(hmac(HmacHash::Sha384, {}, {}).size(), 48u);
  EXPECT_EQ(hmac(HmacHash::Sha512, {}, {}).size(), 64u);
}

// Keys and hashes in turn on one thread: each MAC is under its own key and
// hash, whatever was keyed before it (same-length keys, the empty key, a key
// used again after another).
TEST(Hmac, KeysAndHashesInTurn) {
  struct Case {
    std::string key;
    HmacHash hash;
    std::string_view mac;  // Python: hmac.new(key, b"message", hash)
  };
  const Case a256{"key-a", HmacHash::Sha256, "b204ad175da96dfcfc62d62a6a3ab5c5a58a06fba19d97675123ea02f45f1e77"};
  const Case b256{"key-b", HmacHash::Sha256, "2eef7048ba7fa91bd31c42d6b22abfe825ecf107777f812d33b45e0e5587eef0"};
  const Case e256{"", HmacHash::Sha256, "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4"};
  const Case a384{"key-a", HmacHash::Sha384,
                  "2fd7765acf0d521c4d6070a4aeea1a4373e96930fb403fd64b491bbc514ec28bd46e995d8c5242eb16884370746025cf"};
  const Case b384{"key-b", HmacHash::Sha384,
                  "c333cf447c611b9c445d42dbacf1b8b484255b6b49518962ea9ffc60bf87bcb181760b2dfad0a8a677c5efa7f128b9fc"};
  // The sequence repeats a key at once, returns to it after another of equal length, and goes from
  // b256 to b384, where the key bytes stay the same and only the hash changes.
  const Case* const order[] = {&a256, &a256, &b256, &a256, &e256, &a384, &b256, &b384, &a384, &e256, &a256};
  for (const Case* c : order) {
    // The key lives for one turn only, so the next one may be built at the same address with
    // different contents.
    const HmacKey key(c->hash, byte_span(c->key));
    EXPECT_EQ(hex(key.mac(byte_span("message"))), c->mac) << c->key;
    EXPECT_TRUE(key.verify(byte_span("message"), unhex(c->mac))) << c->key;
    // Only the case of the last letter differs, which shows that verify() depends on the message
    // and does not accept every well-formed MAC.
    EXPECT_FALSE(key.verify(byte_span("messagE"), unhex(c->mac))) << c->key;
  }
  // Two keys alive at once, used alternately, and a copy of one.
  const HmacKey a(HmacHash::Sha256, byte_span(a256.key)), b(HmacHash::Sha256, byte_span(b256.key));
  // Copied before either key has computed a MAC; the copy must then give the same results as its
  // source while b is used in between.
  const HmacKey a_copy = a;
  // From the second round on, each key has already produced a MAC and others have been used since,
  // so state left over from an earlier call would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hex(a.mac(byte_span("message"))), a256.mac);
    EXPECT_EQ(hex(b.mac(byte_span("message"))), b256.mac);
    EXPECT_EQ(hex(a_copy.mac(byte_span("message"))), a256.mac);
  }
}

// Covers the results only, not the time taken.
TEST(Hmac, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(unhex("0102"), unhex("0102")));
  EXPECT_FALSE(constant_time_equal(unhex("0102"), unhex("0103")));
  // The shorter input is a prefix of the longer, so the length has to count as well as the shared
  // bytes.
  EXPECT_FALSE(constant_time_equal(unhex("0102"), unhex("010203")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace zv::token
