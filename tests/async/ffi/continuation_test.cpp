// The continuation state machine of an exported future, transition by transition.
#include <vector>

#include <gtest/gtest.h>

#include "ffi/future.h"

namespace zv::ffi {
namespace {

// Records the calls a Continuation makes, in order, as pairs of tag and code. The callback is a
// plain function with one 64-bit data argument, so that argument carries both the recorder's
// address and the tag.
struct Calls {
  std::vector<std::pair<uint64_t, int8_t>> got;
  static void cb(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Calls*>(static_cast<uintptr_t>(data >> 8));
    self->got.push_back({data & 0xff, code});
  }
  // The address sits above the tag's eight bits: address 0x7f10 with tag 2 gives 0x7f1002, which
  // cb splits again. The shift drops the top eight bits, so the address must fit in 56, and the
  // object must not move while a continuation is stored.
  uint64_t data(uint8_t tag) { return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)) << 8) | tag; }
};

using S = Continuation::State;

TEST(Continuation, TransitionsFollowTheTable) {
  struct Case {
    const char* name;
    void (*run)(Continuation&, Calls&);
    S end;
    std::vector<std::pair<uint64_t, int8_t>> calls;
  };
  const Case cases[] = {
      {"store when empty remembers", [](Continuation& c, Calls& k) { c.store(Calls::cb, k.data(1)); }, S::Set, {}},
      {"wake when set calls it with 1",
       [](Continuation& c, Calls& k) {
         c.store(Calls::cb, k.data(1));
         c.wake();
       },
       S::Empty, {{1, 1}}},
      {"wake before store is remembered, the store answers 1 at once",
       [](Continuation& c, Calls& k) {
         c.wake();
         // Wakes are not counted: two of them still give the later store a single 1.
         c.wake();
         c.store(Calls::cb, k.data(2));
       },
       S::Empty, {{2, 1}}},
      {"a second store gives the first continuation 0",
       [](Continuation& c, Calls& k) {
         c.store(Calls::cb, k.data(1));
         c.store(Calls::cb, k.data(2));
       },
       S::Set, {{1, 0}}},
      {"a poll whose budget ran out replaces the stored continuation with 0 and wakes the new one",
       [](Continuation& c, Calls& k) {
         c.store(Calls::cb, k.data(1));
         // The old continuation gets its 0 before the new one gets its 1, and nothing stays
         // stored.
         c.store_pending(Calls::cb, k.data(2), true);
       },
       S::Empty, {{1, 0}, {2, 1}}},
      {"a poll whose budget ran out after a wake answers 1 once",
       [](Continuation& c, Calls& k) {
         c.wake();
         // The remembered wake and the spent budget both call for a 1, yet only one is given.
         c.store_pending(Calls::cb, k.data(2), true);
       },
       S::Empty, {{2, 1}}},
      {"a pending poll with no work left stores like store",
       [](Continuation& c, Calls& k) {
         c.store(Calls::cb, k.data(1));
         c.store_pending(Calls::cb, k.data(2), false);
       },
       S::Set, {{1, 0}}},
      {"cancel with a stored continuation gives it 0",
       [](Continuation& c, Calls& k) {
         c.store(Calls::cb, k.data(3));
         c.cancel();
       },
       S::Cancelled, {{3, 0}}},
      {"after cancel, stores answer 0 and wakes do nothing",
       [](Continuation& c, Calls& k) {
         c.cancel();
         // Cancelled is final: if this wake were remembered, the next store would answer 1.
         c.wake();
         c.store(Calls::cb, k.data(4));
       },
       S::Cancelled, {{4, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Continuation c;
    Calls k;
    tc.run(c, k);
    EXPECT_EQ(c.state(), tc.end);
    // Compares the whole list, so a missing, repeated or reordered call fails the case.
    EXPECT_EQ(k.got, tc.calls);
  }
}

}  // namespace
}  // namespace zv::ffi
