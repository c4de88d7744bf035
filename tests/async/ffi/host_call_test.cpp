// Awaiting an asynchronous host method: completions inline, late, twice, never,
// and with every status; the HostFuture's free runs exactly once per started call.
#include "ffi/host_call.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/select.h"
#include "async/task.h"
#include "ffi/value.h"
#include "testing/result_matchers.h"

namespace zv::ffi {
namespace {

using ::zv::test::IsErr;
using ::zv::test::IsOk;

using namespace std::chrono_literals;
using test::block_on;
using Complete = void (*)(uint64_t, HostCallResult);
using boost::asio::awaitable;

std::atomic<int> g_frees{0};
std::atomic<uint64_t> g_freed_handle{0};
void count_free(uint64_t h) {
  g_frees.fetch_add(1);
  g_freed_handle.store(h);
}

HostCallResult ok_value(std::string_view s) { return {string_buffer(s), {0, kEmptyBuffer}}; }
HostCallResult failed(int8_t code, ValueBuffer error) { return {kEmptyBuffer, {code, error}}; }


// A host whose method entry records its completion callback; the test completes.
struct FakeHost {
  Complete complete = nullptr;
  uint64_t data = 0;
  bool fill_future = true;
  std::function<void(FakeHost&)> on_call;  // runs inside the entry
  auto invoker() {
    return [this](Complete c, uint64_t d, HostFuture* f) {
      complete = c;
      data = d;
      if (fill_future) *f = HostFuture{77, &count_free};
      if (on_call) on_call(*this);
    };
  }
};

// A method returning a string whose declared error is a u32 code.
awaitable<Result<std::string, HostCallError<uint32_t>>> call(FakeHost& host) {
  auto o = co_await await_host_call<true>(host.invoker());
  co_return read_host_outcome<std::string, uint32_t>(o);
}

class HostCall : public ::testing::Test {
 protected:
  void SetUp() override { g_frees = 0; }
  async::Runtime rt{2, nullptr};
};

TEST_F(HostCall, CompletedInsideTheEntryFinishesWithoutWaiting) {
  FakeHost host;
  host.on_call = [](FakeHost& h) { h.complete(h.data, ok_value("inline")); };
  auto r = block_on(rt, call(host));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "inline");
  EXPECT_EQ(g_frees.load(), 1);
  EXPECT_EQ(g_freed_handle.load(), 77u);
}

TEST_F(HostCall, CompletedLateFromAnotherThread) {
  FakeHost host;
  std::thread completer;
  host.on_call = [&](FakeHost& h) {
    completer = std::thread([c = h.complete, d = h.data] {
      std::this_thread::sleep_for(1ms);
      c(d, ok_value("late"));
    });
  };
  auto r = block_on(rt, call(host));
  completer.join();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "late");
  EXPECT_EQ(g_frees.load(), 1);
}

TEST_F(HostCall, SecondAndStrayCompletionsTouchNothing) {
  FakeHost host;
  host.on_call = [](FakeHost& h) { h.complete(h.data, ok_value("first")); };
  auto r = block_on(rt, call(host));
  ASSERT_THAT(r, IsOk());
  // The slot is released; the same data again, and data never handed out, are ignored.
  host.complete(host.data, HostCallResult{kEmptyBuffer, {0, kEmptyBuffer}});
  host.complete(host.data ^ (1ull << 40), HostCallResult{kEmptyBuffer, {0, kEmptyBuffer}});
  host.complete(0xFFFFFFFFull, HostCallResult{kEmptyBuffer, {0, kEmptyBuffer}});
  // A new call may reuse the slot's index; the old data still names nothing.
  FakeHost next;
  std::atomic<bool> entered{false};
  next.on_call = [&](FakeHost&) { entered = true; };
  auto pending = async::spawn(rt, call(next));
  while (!entered) std::this_thread::yield();
  host.complete(host.data, HostCallResult{kEmptyBuffer, {0, kEmptyBuffer}});  // stale: names nothing
  next.complete(next.data, ok_value("fresh"));
  auto r2 = block_on(rt, pending.join());
  ASSERT_TRUE(r2.ok() && r2->ok());
  EXPECT_EQ(**r2, "fresh");
  EXPECT_EQ(g_frees.load(), 2);
}

TEST_F(HostCall, NeverCompletedThenDroppedFreesOnceAndALateCompletionIsDiscarded) {
  FakeHost host;
  auto r = block_on(rt, async::timeout(call(host), 1ms));
  EXPECT_THAT(r, IsErr());  // the caller's deadline dropped the wait
  EXPECT_EQ(g_frees.load(), 1);
  host.complete(host.data, ok_value("too late"));  // accepted, its buffer freed
  EXPECT_EQ(g_frees.load(), 1);
}

// An outcome nobody will read (it arrives after the wait was dropped) goes to
// the call's dispose function once, so a result's host objects can be released.
std::atomic<int> g_disposed{0};
void count_dispose(HostCallOutcome& o) {
  g_disposed.fetch_add(1);
  free_outcome(o);
}

TEST_F(HostCall, AnOutcomeNobodyReadsIsDisposedOfOnce) {
  g_disposed = 0;
  FakeHost host;
  auto abandoned = [](FakeHost& host) -> awaitable<void> {
    (void)co_await await_host_call<true>(host.invoker(), &count_dispose);
  };
  auto r = block_on(rt, async::timeout(abandoned(host), 1ms));
  EXPECT_THAT(r, IsErr());
  EXPECT_EQ(g_disposed.load(), 0);
  host.complete(host.data, ok_value("too late"));
  EXPECT_EQ(g_disposed.load(), 1);
  host.complete(host.data, HostCallResult{kEmptyBuffer, {0, kEmptyBuffer}});  // names nothing now
  EXPECT_EQ(g_disposed.load(), 1);
  // An outcome that was read is not disposed of.
  FakeHost read;
  read.on_call = [](FakeHost& h) { h.complete(h.data, ok_value("read")); };
  auto taken = [](FakeHost& host) -> awaitable<HostCallOutcome> {
    co_return co_await await_host_call<true>(host.invoker(), &count_dispose);
  };
  HostCallOutcome o = block_on(rt, taken(read));
  free_outcome(o);
  EXPECT_EQ(g_disposed.load(), 1);
  EXPECT_EQ(g_frees.load(), 2);
}

TEST_F(HostCall, UntouchedHostFutureGetsTheDoNothingFreeWithHandleZero) {
  FakeHost host;
  host.fill_future = false;
  host.on_call = [](FakeHost& h) { h.complete(h.data, ok_value("x")); };
  EXPECT_TRUE(block_on(rt, call(host)).ok());
  EXPECT_EQ(g_frees.load(), 0);
}

TEST_F(HostCall, NotStartedMeansNoCallAndNoFree) {
  FakeHost host;
  { auto never_awaited = call(host); }
  EXPECT_EQ(host.complete, nullptr);
  EXPECT_EQ(g_frees.load(), 0);
}

TEST_F(HostCall, StatusCodesAndUnreadableBuffers) {
  using Kind = HostCallError<uint32_t>::Kind;
  struct Case {
    const char* name;
    HostCallResult result;
    Kind kind;
    std::string text;  // declared value or message
  };
  ValueBuffer bad_utf8 = string_buffer("\xff\xfe");
  Case cases[] = {
      {"status 1 with a declared error", failed(1, lower<uint32_t>(5)), Kind::Declared, ""},
      {"status 2 with a message", failed(2, string_buffer("host broke")), Kind::Unexpected, "host broke"},
      {"status 7 counts as 2", failed(7, string_buffer("odd code")), Kind::Unexpected, "odd code"},
      {"status 2 with an unreadable message", failed(2, bad_utf8), Kind::Unexpected,
       "(Error lifting message: invalid utf-8 sequence of 1 bytes from index 0"},
      {"status 1 with an unreadable error", failed(1, string_buffer("\x01")), Kind::BadError,
       "the error buffer could not be read: not enough bytes remaining in buffer (1 < 4)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    HostCallResult res = c.result;
    host.on_call = [res](FakeHost& h) { h.complete(h.data, res); };
    auto r = block_on(rt, call(host));
    ASSERT_THAT(r, IsErr());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == Kind::Declared) {
      EXPECT_EQ(*r.error().declared, 5u);
    } else {
      EXPECT_EQ(r.error().message, c.text);
    }
  }
  // status 0 with bytes left over after the value: the value does not lift
  FakeHost host;
  host.on_call = [](FakeHost& h) {
    ByteVec v;
    v.push(1);
    Conv<std::string>::write("value", v);
    v.push(0);
    h.complete(h.data, HostCallResult{std::move(v).release(), {0, kEmptyBuffer}});
  };
  auto junk = block_on(rt, [&]() -> awaitable<Result<std::optional<std::string>, HostCallError<uint32_t>>> {
    auto o = co_await await_host_call<true>(host.invoker());
    co_return read_host_outcome<std::optional<std::string>, uint32_t>(o);
  }());
  ASSERT_THAT(junk, IsErr());
  EXPECT_EQ(junk.error().kind, Kind::BadReturn);
  EXPECT_EQ(junk.error().message, "junk data left in buffer after lifting (count: 1)");
}

// A host may leave stale contents in the buffer its status code does not use: the
// library reads and frees only the meaningful one (a stale pointer here is not even
// heap memory, so adopting it would be caught at once).
TEST_F(HostCall, OnlyTheBufferTheStatusNamesIsTaken) {
  static uint8_t stale_bytes[8] = {0, 0, 0, 1, 'x'};
  const ValueBuffer stale{sizeof stale_bytes, 5, stale_bytes};
  FakeHost ok_host;
  ok_host.on_call = [&](FakeHost& h) { h.complete(h.data, {string_buffer("fine"), {0, stale}}); };
  auto ok = block_on(rt, call(ok_host));
  ASSERT_THAT(ok, ::zv::test::IsOk());
  EXPECT_EQ(*ok, "fine");

  FakeHost failing_host;
  failing_host.on_call = [&](FakeHost& h) { h.complete(h.data, {stale, {2, string_buffer("broke")}}); };
  auto failed_call = block_on(rt, call(failing_host));
  ASSERT_FALSE(failed_call.ok());
  EXPECT_EQ(failed_call.error().message, "broke");

  // Dropped before the outcome is read: the same rule on the freeing path.
  HostCallOutcome late{{2, string_buffer("late")}, stale};
  free_outcome(late);
  HostCallOutcome late_ok{{0, stale}, string_buffer("late")};
  free_outcome(late_ok);
}

TEST_F(HostCall, NoValueFormSucceedsOnStatus0) {
  FakeHost host;
  auto r = block_on(rt, [&]() -> awaitable<Result<Unit, HostCallError<void>>> {
    auto o = co_await await_host_call<false>([&](auto complete, uint64_t d, HostFuture* f) {
      *f = HostFuture{5, &count_free};
      complete(d, HostCallResultVoid{{0, kEmptyBuffer}});
    });
    co_return read_host_outcome<Unit, void>(o);
  }());
  EXPECT_THAT(r, IsOk());
  EXPECT_EQ(g_frees.load(), 1);
}

}  // namespace
}  // namespace zv::ffi
