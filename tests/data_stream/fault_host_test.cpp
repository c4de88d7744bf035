// A host that fails: every delegate method answers status 1 or 2 or an unreadable
// result, tables go missing, deliveries complete late, twice or inline. After each
// fault the managers still carry the next stream, byte for byte, and every wait
// ends within the watchdog.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_stream/stream_host.h"
#include "datatrack/local_host.h"
#include "testing/host_faults.h"
#include "zorvane_ffi.h"

namespace zv::test::streams {
namespace {

using DP = zv::proto::DataPacket;

constexpr int32_t kSendFailed = 8;  // DataStreamError case index

std::string payload_of(const std::string& tag) {
  std::string s;
  while (s.size() < 3000) s += tag + ' ';
  return s;
}

ByteList bytes_of(const std::string& s) { return ByteList(s.begin(), s.end()); }

uint64_t clone_outgoing(uint64_t h) {
  host::Status st;
  return zorvane_ffi_fn_clone_outgoingdatastreammanager(h, &st);
}

// A send_bytes future polled once: the send runs up to its wait for the reply.
uint64_t polled_send(uint64_t manager, const std::string& payload) {
  uint64_t future = zorvane_ffi_fn_method_outgoingdatastreammanager_send_bytes(
      clone_outgoing(manager), host::to_buffer(Enc().bytes(bytes_of(payload))), host::to_buffer(encode(ByteOptions{})));
  // The continuation outlives this call: the free of the future answers it.
  ffi_zorvane_ffi_future_poll_buffer(future, [](uint64_t, int8_t) {}, 0);
  return future;
}

std::future<Outcome> send(PushLoop& loop, bool text, const std::string& payload, const Progress* progress) {
  if (text) {
    TextOptions o;
    o.progress = progress;
    return send_text(loop.outgoing, payload, o);
  }
  ByteOptions o;
  o.progress = progress;
  return send_bytes(loop.outgoing, bytes_of(payload), o);
}

struct Framing {
  size_t packets;
  bool compressed;
};
constexpr Framing kNormal{1, true};  // protocol 2 with PacketTrailer and deflate: one deflated packet
constexpr Framing kNeutral{3, false};  // nothing known of the recipients: header, chunk, trailer

Framing framing_of(const std::vector<ByteList>& batch) {
  if (batch.empty()) return {0, false};
  const DP first = decode_packet(batch.front());
  const auto* h = std::get_if<DP::Value::Header>(&first.value);
  return {batch.size(), h && h->value.compression == zv::proto::Header_Compression::RawDeflate};
}

// The receiver's n-th stream carries `payload`, and it is announced closed.
void expect_stream(PushLoop& loop, size_t n, bool text, const std::string& payload) {
  Opened o = loop.receiver->wait_opened(n);
  EXPECT_EQ(o.text, text);
  EXPECT_EQ(o.identity, "alice");
  EXPECT_EQ(read_all_value(within(read_all(o.reader, text), "read_all"), text), payload);
  free_reader(o.reader, text);
  EXPECT_EQ(loop.receiver->wait_closed(n).second, "alice");
}

// A send after a fault: delivered with the usual framing and read back whole.
void expect_served(PushLoop& loop, size_t stream_n, bool text, const std::string& tag) {
  const std::string payload = payload_of(tag);
  const size_t batches = loop.sink->batches().size();
  Outcome sent = within(send(loop, text, payload, nullptr), "the send after the fault");
  ASSERT_EQ(sent.code, 0) << stream_failure(sent.buffer).index;
  auto all = loop.sink->batches();
  ASSERT_EQ(all.size(), batches + 1);
  Framing f = framing_of(all.back());
  EXPECT_EQ(f.packets, kNormal.packets);
  EXPECT_EQ(f.compressed, kNormal.compressed);
  expect_stream(loop, stream_n, text, payload);
}

// ---- status 1, status 2 and unreadable results from every method -------------------

enum class Obj { Sink, Registry, Progress, Receiver };

struct MethodCase {
  Obj table;
  const char* method;
  Fault fault;
  bool text = false;
  bool fails_send = false;  // the faulted send fails with SendFailed, nothing arrives
  Framing faulted = kNormal;
  bool announced_open = true;  // the host is told of the faulted stream
};

std::string case_name(const ::testing::TestParamInfo<MethodCase>& info) {
  return std::string(info.param.method) + "_" + fault_name(info.param.fault);
}

class MethodFault : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodFault, CostsAtMostThatStreamAndTheNextOneArrives) {
  const MethodCase& c = GetParam();
  PushLoop loop;
  auto progress = Progress::make();
  HostObject* target = nullptr;
  switch (c.table) {
    case Obj::Sink: {
      Delivery d{static_cast<int8_t>(c.fault == Fault::BadResult ? 1 : static_cast<int>(c.fault)), "injected",
                 c.fault == Fault::BadResult};
      loop.sink->queue(d);
      break;
    }
    case Obj::Registry: target = loop.registry.get(); break;
    case Obj::Progress: target = progress.get(); break;
    case Obj::Receiver: target = loop.receiver.get(); break;
  }
  if (target) target->faults.fail_next(c.method, c.fault);

  const std::string payload = payload_of("faulted");
  Outcome sent = within(send(loop, c.text, payload, progress.get()), "the faulted send");
  size_t next_stream = 1;
  if (c.fails_send) {
    ASSERT_EQ(sent.code, 1);
    EXPECT_EQ(stream_failure(sent.buffer).index, kSendFailed);
    EXPECT_TRUE(progress->seen().empty());
  } else {
    ASSERT_EQ(sent.code, 0) << stream_failure(sent.buffer).index;
    auto batches = loop.sink->batches();
    ASSERT_EQ(batches.size(), 1u);
    Framing f = framing_of(batches.front());
    EXPECT_EQ(f.packets, c.faulted.packets);
    EXPECT_EQ(f.compressed, c.faulted.compressed);
    EXPECT_EQ(progress->seen().size(), 1u);
    if (c.announced_open) {
      Opened o = loop.receiver->wait_opened(1);
      if (c.table == Obj::Receiver && std::string(c.method) != "on_stream_closed") {
        // The host holds the reader it was handed, even though it failed the call.
        free_reader(o.reader, c.text);
      } else {
        EXPECT_EQ(read_all_value(within(read_all(o.reader, c.text), "read_all"), c.text), payload);
        free_reader(o.reader, c.text);
      }
      loop.receiver->wait_closed(1);
      next_stream = 2;
    }
  }
  if (target) { EXPECT_EQ(target->faults.answered(), 1) << "the faulted method was never called"; }
  progress->wait_freed();
  EXPECT_EQ(progress->frees(), 1);

  expect_served(loop, next_stream, c.text, "next");
  EXPECT_EQ(loop.sink->future_frees(), 2) << "one HostFuture free per delivery";
}

std::vector<MethodCase> method_cases() {
  std::vector<MethodCase> v;
  for (Fault f : {Fault::Declared, Fault::Unexpected, Fault::BadResult})
    v.push_back({Obj::Sink, "on_packets_available", f, false, true});
  for (Fault f : {Fault::Declared, Fault::Unexpected}) {
    v.push_back({Obj::Registry, "remote_client_protocol", f, false, false, kNeutral});
    v.push_back({Obj::Progress, "on_progress", f});
    v.push_back({Obj::Receiver, "on_byte_stream_opened", f, false});
    v.push_back({Obj::Receiver, "on_text_stream_opened", f, true});
    v.push_back({Obj::Receiver, "on_stream_closed", f, true});
  }
  // A bad capability list is a failed call: no capabilities, so no compression.
  for (Fault f : {Fault::Declared, Fault::Unexpected, Fault::BadResult})
    v.push_back({Obj::Registry, "remote_capabilities", f, false, false, Framing{1, false}});
  // A failed listing of the participants: neither the single packet nor compression.
  for (Fault f : {Fault::Declared, Fault::Unexpected, Fault::BadResult})
    v.push_back({Obj::Registry, "remote_identities", f, true, false, kNeutral});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Host, MethodFault, ::testing::ValuesIn(method_cases()), case_name);

// Capability indices that name no case make the recipient's answer unusable.
TEST(UnreadableCapabilities, AreNoCapabilitiesAndTheNextAnswerCounts) {
  for (const auto& caps : std::vector<std::vector<int32_t>>{{4}, {3, 4}, {0, 3}, {-1}}) {
    PushLoop loop;
    loop.registry->set_caps(caps);
    const std::string payload = payload_of("odd");
    ASSERT_EQ(within(send(loop, false, payload, nullptr), "send").code, 0);
    Framing f = framing_of(loop.sink->batches().front());
    EXPECT_EQ(f.packets, 1u) << ::testing::PrintToString(caps);
    EXPECT_FALSE(f.compressed) << ::testing::PrintToString(caps);
    expect_stream(loop, 1, false, payload);
    loop.registry->set_caps({2, 3});
    expect_served(loop, 2, false, "fine");
  }
}

// ---- tables never registered -------------------------------------------------------

struct UnregisteredCase {
  const char* name;
  Table table;
  bool fails_send;
  Framing framing;
  const char* log;  // the failed call the library logs, if any
};

class Unregistered : public ::testing::TestWithParam<UnregisteredCase> {
 protected:
  void TearDown() override { register_tables(); }
};

TEST_P(Unregistered, CostsAtMostTheStreamsMeanwhile) {
  const UnregisteredCase& c = GetParam();
  PushLoop loop;
  auto progress = Progress::make();
  reset_logs();
  unregister_table(c.table);
  const std::string payload = payload_of("unregistered");
  Outcome sent = within(send(loop, false, payload, progress.get()), "the send without a table");
  if (c.fails_send) {
    ASSERT_EQ(sent.code, 1);
    EXPECT_EQ(stream_failure(sent.buffer).index, kSendFailed);
  } else {
    ASSERT_EQ(sent.code, 0);
    Framing f = framing_of(loop.sink->batches().front());
    EXPECT_EQ(f.packets, c.framing.packets);
    EXPECT_EQ(f.compressed, c.framing.compressed);
  }
  if (c.log) {
    const std::string text = std::string(c.log) + " failed: Callback interface called before its table was registered";
    EXPECT_TRUE(wait_log([&](const LogRecord& r) { return r.message == text; })) << text;
  }
  const bool announced = !c.fails_send && c.table != Table::Incoming;
  if (announced) expect_stream(loop, 1, false, payload);
  if (c.table == Table::Incoming) {
    // The closing announcement of that stream goes nowhere either.
    EXPECT_TRUE(wait_log([](const LogRecord& r) { return r.message.starts_with("on_stream_closed failed: "); }));
  }
  EXPECT_TRUE(progress->seen().empty() || c.table != Table::Progress);
  register_tables();
  expect_served(loop, announced ? 2 : 1, true, "registered again");
}

INSTANTIATE_TEST_SUITE_P(
    Host, Unregistered,
    ::testing::Values(UnregisteredCase{"outgoing", Table::Outgoing, true, {}, nullptr},
                      UnregisteredCase{"registry", Table::Registry, false, kNeutral, "remote_identities"},
                      UnregisteredCase{"progress", Table::Progress, false, kNormal, nullptr},
                      UnregisteredCase{"incoming", Table::Incoming, false, kNormal, "on_byte_stream_opened"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exported delegate methods on a host object whose table is missing: the
// call fails (code 2, or the declared error) and makes no call.
TEST(UnregisteredExports, FailWithoutCallingTheHost) {
  auto registry = Registry::make(2, {});
  auto receiver = Receiver::make();
  auto progress = Progress::make();
  auto sink = PacketSink::make(nullptr);
  struct Case {
    const char* name;
    Table table;
    std::function<int()> call;  // the status code
  };
  const std::vector<Case> cases{
      {"remote_client_protocol", Table::Registry,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_client_protocol(registry->handle,
                                                                                       host::to_buffer("bob"), &st);
         return int(st.code());
       }},
      {"remote_identities", Table::Registry,
       [&] {
         host::Status st;
         (void)host::take(zorvane_ffi_fn_method_remoteparticipantregistrydelegate_remote_identities(registry->handle, &st));
         return int(st.code());
       }},
      {"on_progress", Table::Progress,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_streamprogressdelegate_on_progress(progress->handle,
                                                                  host::to_buffer(Enc().u64(1).none()), &st);
         return int(st.code());
       }},
      {"on_stream_closed", Table::Incoming,
       [&] {
         host::Status st;
         zorvane_ffi_fn_method_incomingdatastreammanagerdelegate_on_stream_closed(
             receiver->handle, host::to_buffer("s"), host::to_buffer("bob"), &st);
         return int(st.code());
       }},
      {"on_packets_available", Table::Outgoing,
       [&] {
         Outcome o = within(host::drive_void(zorvane_ffi_fn_method_outgoingdatastreammanagerdelegate_on_packets_available(
                                sink->handle, host::to_buffer(Enc().i32(1).bytes(ByteList{1, 2})))),
                            "on_packets_available");
         return o.code;
       }},
  };
  for (const auto& c : cases) {
    unregister_table(c.table);
    const int calls_before = registry->calls;
    EXPECT_EQ(c.call(), c.table == Table::Outgoing ? 1 : 2) << c.name;
    register_tables();
    EXPECT_EQ(registry->calls, calls_before) << c.name;
  }
  EXPECT_TRUE(receiver->opened_.empty() && receiver->closed_count() == 0);
  EXPECT_TRUE(progress->seen().empty());
  EXPECT_TRUE(sink->batches().empty());
}

// ---- deliveries that complete late, twice, inline or from another thread ----------

struct CompletionCase {
  const char* name;
  Completion when;
};

class DeliveryCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(DeliveryCompletion, CountsOnceAndTheNextSendIsServed) {
  PushLoop loop;
  loop.sink->queue(Delivery{0, "", false, GetParam().when});
  const std::string payload = payload_of("first");
  auto first = send(loop, false, payload, nullptr);
  if (GetParam().when == Completion::Held) {
    loop.sink->wait_held(1);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(loop.sink->complete_held(), 1u);
  }
  ASSERT_EQ(within(std::move(first), "the first send").code, 0);
  expect_stream(loop, 1, false, payload);
  expect_served(loop, 2, false, "second");
  EXPECT_EQ(loop.sink->future_frees(), 2);
}

INSTANTIATE_TEST_SUITE_P(Host, DeliveryCompletion,
                         ::testing::Values(CompletionCase{"inline", Completion::Inline},
                                           CompletionCase{"from_thread", Completion::FromThread},
                                           CompletionCase{"twice", Completion::Twice},
                                           CompletionCase{"late", Completion::Held}),
                         [](const auto& info) { return std::string(info.param.name); });

// A send whose exported future is freed while its delivery is held: the delivery
// still completes later and the sends queued behind it are served.
TEST(HeldDelivery, AnAbandonedSendLeavesTheForwarderServing) {
  PushLoop loop;
  loop.sink->queue(Delivery{0, "", false, Completion::Held});
  const std::string payload = payload_of("abandoned");
  uint64_t future = polled_send(loop.outgoing, payload);
  loop.sink->wait_held(1);
  ffi_zorvane_ffi_future_free_buffer(future);

  auto queued = send(loop, true, payload_of("queued"), nullptr);
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(loop.sink->complete_held(), 1u);
  ASSERT_EQ(within(std::move(queued), "the queued send").code, 0);
  expect_stream(loop, 1, false, payload);
  expect_stream(loop, 2, true, payload_of("queued"));
  EXPECT_EQ(loop.sink->future_frees(), 2);
}

// A delivery that never completes: the send waits (and holds its manager) until
// the host frees its future; the manager then goes, the forwarder's wait is
// dropped and the host told through the HostFuture's free, and a completion that
// comes afterwards is discarded.
TEST(HeldDelivery, FreeingTheSendAndTheManagerEndsTheWaitAndALateCompletionIsDiscarded) {
  auto receiver = Receiver::make();
  auto registry = Registry::make(2, {2, 3});
  const uint64_t in = incoming_new(*receiver);
  auto sink = PacketSink::make([in](const ByteList& p) { handle_packet(in, p); });
  uint64_t out = outgoing_new(*sink, *registry);
  sink->queue(Delivery{0, "", false, Completion::Held});
  uint64_t future = polled_send(out, payload_of("never"));
  sink->wait_held(1);
  free_outgoing(out);
  ffi_zorvane_ffi_future_free_buffer(future);
  sink->wait_freed();
  registry->wait_freed();
  EXPECT_EQ(sink->future_frees(), 1);
  // The late completion carries a buffer the library takes over and frees.
  EXPECT_EQ(sink->complete_held(Delivery{2, "too late"}), 1u);
  EXPECT_TRUE(receiver->opened_.empty());

  // The same host objects serve a new manager.
  out = outgoing_new(*sink, *registry);
  const std::string payload = payload_of("after");
  ASSERT_EQ(within(send_bytes(out, bytes_of(payload), ByteOptions{}), "send").code, 0);
  Opened opened = receiver->wait_opened(1);
  EXPECT_EQ(read_all_value(within(read_all(opened.reader, false), "read_all"), false), payload);
  free_reader(opened.reader, false);
  free_outgoing(out);
  free_incoming(in);
  receiver->wait_freed();
  EXPECT_EQ(sink->future_frees(), 2);
}

// ---- races (bounded; also run under ThreadSanitizer) -----------------------------

// A held completion from another thread races the free of the waiting send and
// the release of the manager: the HostFuture is freed once, the host objects once.
TEST(Races, LateCompletionAgainstFreeAndRelease) {
  for (int i = 0; i < 30; ++i) {
    auto registry = Registry::make(2, {});
    auto sink = PacketSink::make(nullptr);
    uint64_t out = outgoing_new(*sink, *registry);
    sink->queue(Delivery{0, "", false, Completion::Held});
    uint64_t future = polled_send(out, "raced");
    sink->wait_held(1);
    std::thread completer([&] { sink->complete_held(Delivery{static_cast<int8_t>(i % 3), "raced"}); });
    std::thread freer([&] { ffi_zorvane_ffi_future_free_buffer(future); });
    std::thread releaser([&] { free_outgoing(out); });
    completer.join();
    freer.join();
    releaser.join();
    sink->wait_freed();
    registry->wait_freed();
    EXPECT_EQ(sink->future_frees(), 1) << i;
    EXPECT_EQ(sink->frees(), 1) << i;
  }
}

// A send that is not dropped ends with the host's outcome even when the host's
// handle of the manager goes meanwhile.
TEST(Races, LateCompletionAgainstReleaseWhileTheSendWaits) {
  for (int i = 0; i < 30; ++i) {
    auto registry = Registry::make(2, {});
    auto sink = PacketSink::make(nullptr);
    uint64_t out = outgoing_new(*sink, *registry);
    sink->queue(Delivery{0, "", false, Completion::Held});
    auto pending = send_bytes(out, ByteList(10, 1), ByteOptions{});
    sink->wait_held(1);
    const int8_t status = static_cast<int8_t>(i % 3);
    std::thread completer([&] { sink->complete_held(Delivery{status, "raced"}); });
    std::thread releaser([&] { free_outgoing(out); });
    completer.join();
    releaser.join();
    Outcome o = within(std::move(pending), "the raced send");
    if (status == 0) {
      EXPECT_EQ(o.code, 0) << i;
    } else {
      ASSERT_EQ(o.code, 1) << i;
      EXPECT_EQ(stream_failure(o.buffer).index, kSendFailed) << i;
    }
    sink->wait_freed();
    EXPECT_EQ(sink->future_frees(), 1) << i;
  }
}

}  // namespace
}  // namespace zv::test::streams
