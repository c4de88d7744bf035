/*
 * Covers a byte buffer whose slices share one storage block and keep it alive after the original
 * holder is gone. Joining pieces reuses that block when they lie end to end and copies them
 * otherwise. The later tests turn to large reservations, which are backed by memory only where
 * written, return to a pool on release and are limited in number.
 */
#include "base/bytes.h"

#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zv {
namespace {

TEST(Bytes, FromVectorKeepsStorage) {
  std::vector<uint8_t> v{1, 2, 3, 4};
  // Taken before the move, so equal addresses prove the vector's buffer was adopted and not
  // copied.
  const uint8_t* p = v.data();
  Bytes b = Bytes::from_vector(std::move(v));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), 4u);
}

TEST(Bytes, SlicesShareStorageAndClamp) {
  Bytes b = Bytes::copy_from(std::string_view("abcdef"));
  Bytes s = b.slice(2, 3);
  EXPECT_EQ(s.view(), "cde");
  EXPECT_TRUE(s.shares_storage_with(b));
  EXPECT_EQ(s.data(), b.data() + 2);
  EXPECT_EQ(b.slice(4).view(), "ef");
  // Only one byte is left from offset 5, so a length of 100 is cut to 1; a start at or past the
  // end gives an empty slice.
  EXPECT_EQ(b.slice(5, 100).view(), "f");
  EXPECT_TRUE(b.slice(6).empty());
  EXPECT_TRUE(b.slice(100, 1).empty());
}

TEST(Bytes, JoinKeepsAdjacentSlicesAndCopiesTheRest) {
  Bytes b = Bytes::copy_from(std::string_view("abcdef"));
  Bytes other = Bytes::copy_from(std::string_view("gh"));
  struct Case {
    std::vector<Bytes> parts;
    std::string_view joined;
    bool shared;  // a slice of b, no copy
  };
  // Sharing depends on offsets: slice(0, 2) ends at 2, where slice(2, 3) starts, so the join is
  // simply bytes 0 to 4 of b. An empty piece in between does not break the run.
  const Case cases[] = {
      {{b.slice(0, 2), b.slice(2, 3)}, "abcde", true},
      {{b.slice(0, 2), Bytes(), b.slice(2)}, "abcdef", true},
      {{b.slice(0, 2), b.slice(3)}, "abdef", false},     // a gap
      {{b.slice(2), b.slice(0, 2)}, "cdefab", false},    // out of order
      {{b, other}, "abcdefgh", false},                   // two allocations
  };
  for (const Case& c : cases) {
    Bytes j = join_bytes(c.parts);
    EXPECT_EQ(j.view(), c.joined);
    EXPECT_EQ(j.shares_storage_with(b), c.shared) << c.joined;
  }
}

TEST(Bytes, OutlivesOriginalHolder) {
  Bytes s;
  {
    Bytes b = Bytes::copy_from(std::string_view("hello world"));
    s = b.slice(6);
  }
  EXPECT_EQ(s.view(), "world");
}

TEST(Bytes, EqualityComparesContent) {
  EXPECT_EQ(Bytes::copy_from(std::string_view("xy")), Bytes::copy_from(std::string_view("axy")).slice(1));
  EXPECT_NE(Bytes::copy_from(std::string_view("xy")), Bytes::copy_from(std::string_view("xz")));
  // A default Bytes and an empty copy are equal, since only content counts.
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view("")));
}

TEST(Bytes, JoinSharesASinglePieceAndCopiesSeveralInOrder) {
  const Bytes one = Bytes::copy_from(std::string_view("abc"));
  EXPECT_TRUE(join_bytes(std::vector<Bytes>{one}).shares_storage_with(one));
  EXPECT_TRUE(join_bytes(std::vector<Bytes>{}).empty());

  const std::vector<Bytes> pieces{Bytes::copy_from(std::string_view("ab")), Bytes{},
                                  Bytes::copy_from(std::string_view("cde"))};
  const Bytes joined = join_bytes(pieces);
  EXPECT_EQ(joined.view(), "abcde");
  EXPECT_FALSE(joined.shares_storage_with(pieces[0]));

  // Through a projection, as frames hold their pieces beside an offset.
  const std::vector<std::pair<int, Bytes>> keyed{{0, pieces[2]}, {1, pieces[0]}};
  // Output follows the vector's order, so "cde" comes before "ab".
  EXPECT_EQ(join_bytes(keyed, &std::pair<int, Bytes>::second).view(), "cdeab");
}

TEST(Bytes, UninitializedIsOneExactAllocation) {
  auto [b, p] = Bytes::uninitialized(5);
  // p points into b's own storage, so filling it afterwards is visible through b.
  std::memcpy(p, "12345", 5);
  EXPECT_EQ(b.view(), "12345");
  EXPECT_EQ(Bytes::uninitialized(0).bytes.size(), 0u);
}

TEST(Bytes, ReservedIsOneAllocationBackedAsWritten) {
  // Far more than is written: only the pages written are backed.
  constexpr size_t n = size_t{1} << 30;
  auto r = Bytes::reserved(n);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bytes.size(), n);
  r->data[0] = 'a';
  // Touching just the two ends shows that the whole range is addressable without backing the
  // gigabyte between them.
  r->data[n - 1] = 'z';
  Bytes head = r->bytes.slice(0, 1), tail = r->bytes.slice(n - 1);
  r->bytes = {};  // the slices keep the mapping
  EXPECT_EQ(head.view(), "a");
  EXPECT_EQ(tail.view(), "z");
  EXPECT_TRUE(head.shares_storage_with(tail));
}

TEST(Bytes, AReleasedReservationKeepsNoLargeResidue) {
  // A reservation goes back to a pool for reuse, but the pages written far
  // into it are given back: a large stream leaves no large resident set.
  constexpr size_t far = size_t{512} << 20;
  auto first = Bytes::reserved(Bytes::kMaxReserved);
  ASSERT_TRUE(first);
  // Kept past the reset only to compare addresses and to query the page, not to read through it.
  uint8_t* p = first->data;
  p[far] = 1;
  first.reset();
  auto again = Bytes::reserved(Bytes::kMaxReserved);
  ASSERT_TRUE(again);
  // A different mapping would say nothing about what happened to the page written above.
  if (again->data != p) GTEST_SKIP() << "the mapping was not reused";
  const long page = sysconf(_SC_PAGESIZE);
  // mincore fills one byte per page, so one is enough for a single page, and its low bit means
  // resident. Starting at 1 keeps an untouched value from passing.
  unsigned char resident = 1;
  ASSERT_EQ(mincore(p + far, static_cast<size_t>(page), &resident), 0);
  EXPECT_EQ(resident & 1, 0);
}

TEST(Bytes, ReservedRefusesBeyondTheMostHeldAtOnce) {
  std::vector<Bytes> held;
  for (;;) {
    auto r = Bytes::reserved(4096);
    if (!r) break;
    // Holding each reservation is what uses up the limit; if dropped here, it would go back for
    // reuse and the loop would run into the cap below.
    held.push_back(std::move(r->bytes));
    ASSERT_LT(held.size(), 100'000u) << "no bound on reservations";
  }
  EXPECT_GT(held.size(), 1000u);
  held.pop_back();  // releasing one makes room for one
  EXPECT_TRUE(Bytes::reserved(4096));
}

}  // namespace
}  // namespace zv
