// Which framings a send may use, from what the registry says of the recipients.
#include <gtest/gtest.h>

#include "data_stream/outgoing/capabilities.h"
#include "fakes.h"

namespace zv::ds {
namespace {

using test::FakeRegistry;

// Checks both the answer and the exact queries made for it. Protocols are asked first and stop at
// the first legacy recipient; capabilities follow only when all protocols pass. They stop early
// too: once "a" lacks deflate, "b" is not asked for its capabilities.
TEST(RecipientsSupportTest, Decisions) {
  struct Case {
    const char* name;
    std::map<std::string, FakeRegistry::Peer> peers;
    // Empty means the registry cannot list anyone, which denies everything, while an empty list
    // means nobody is there, which allows everything. Named destinations skip the listing, so the
    // value is then irrelevant.
    std::optional<std::vector<std::string>> identities;
    Destinations destinations;
    RecipientSupport expected;
    std::vector<std::string> calls;
  } cases[] = {
      {"broadcast, nobody there", {}, std::vector<std::string>{}, {}, {true, true}, {"identities"}},
      {"broadcast, registry cannot list", {}, std::nullopt, {}, {false, false}, {"identities"}},
      {"broadcast to modern peers",
       {{"a", FakeRegistry::modern()}, {"b", FakeRegistry::modern()}},
       std::vector<std::string>{"a", "b"},
       {},
       {true, true},
       {"identities", "protocol a", "protocol b", "caps a", "caps b"}},
      {"one legacy recipient stops at once",
       {{"a", FakeRegistry::legacy()}, {"b", FakeRegistry::modern()}},
       {},
       {"a", "b"},
       {false, false},
       {"protocol a"}},
      {"unknown recipient answers protocol 0", {{"b", FakeRegistry::modern()}}, {}, {"b", "x"}, {false, false},
       {"protocol b", "protocol x"}},
      {"one recipient without deflate",
       {{"a", FakeRegistry::no_deflate()}, {"b", FakeRegistry::modern()}},
       {},
       {"a", "b"},
       {true, false},
       {"protocol a", "protocol b", "caps a"}},
      {"empty capability lists", {{"a", {3, {}}}}, {}, {"a"}, {true, false}, {"protocol a", "caps a"}},
      {"destinations win over the identities", {{"a", FakeRegistry::modern()}}, std::nullopt, {"a"}, {true, true},
       {"protocol a", "caps a"}},
  };
  for (auto& c : cases) {
    // A fresh registry per case keeps the call log free of earlier queries.
    FakeRegistry r;
    r.peers = c.peers;
    r.identities = c.identities;
    EXPECT_EQ(recipients_support(r, c.destinations), c.expected) << c.name;
    // The order of the queries counts as well as their number.
    EXPECT_EQ(r.log, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace zv::ds
