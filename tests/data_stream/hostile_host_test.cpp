// A hostile host: it floods the data-stream managers, releases what it holds at
// the worst moment, cancels pulls while items arrive and closes queues under
// load. Every attack is bounded in iterations and every wait by the watchdog.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_stream/stream_host.h"
#include "testing/host_faults.h"
#include "testing/live_heap.h"
#include "zorvane_ffi.h"

namespace zv::test::streams {
namespace {

using DP = zv::proto::DataPacket;
using namespace std::chrono_literals;

// DataStreamError case indices.
constexpr int32_t kAbnormalEnd = 2, kSendFailed = 8, kInternal = 10;

ByteList bytes_of(const std::string& s) { return ByteList(s.begin(), s.end()); }

std::string payload_of(size_t n, char tag) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += tag + std::to_string(i);
  s.resize(n);
  return s;
}

// The packets a sender makes of one byte stream, captured from its delegate.
std::vector<ByteList> packets_for(const std::string& payload) {
  auto registry = Registry::make(2, {});
  auto captured = std::make_shared<std::vector<ByteList>>();
  auto mu = std::make_shared<std::mutex>();
  auto sink = PacketSink::make([captured, mu](const ByteList& p) {
    std::lock_guard l(*mu);
    captured->push_back(p);
  });
  sink->record = false;
  uint64_t out = outgoing_new(*sink, *registry);
  EXPECT_EQ(within(send_bytes(out, bytes_of(payload), ByteOptions{}), "capture").code, 0);
  free_outgoing(out);
  sink->wait_freed();
  registry->wait_freed();
  std::lock_guard l(*mu);
  return *captured;
}

// The same packet with another stream id and sender.
ByteList reid(const ByteList& p, const std::string& id, const std::string& sender) {
  DP d = decode_packet(p);
  d.participant_identity = sender;
  if (auto* h = std::get_if<DP::Value::Header>(&d.value)) h->value.stream_id = id;
  if (auto* c = std::get_if<DP::Value::Chunk>(&d.value)) c->value.stream_id = id;
  if (auto* t = std::get_if<DP::Value::Trailer>(&d.value)) t->value.stream_id = id;
  return zv::proto::encode(d).to_vector();
}

// A raw buffer future driven by hand: poll, then cancel or free from anywhere.
struct Pull {
  uint64_t future = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int8_t> code;  // of the latest poll's continuation
  int calls = 0;

  static void answer(uint64_t data, int8_t c) {
    auto* self = reinterpret_cast<Pull*>(data);
    std::lock_guard l(self->mu);
    self->code = c;
    ++self->calls;
    self->cv.notify_all();
  }
  void poll() {
    {
      std::lock_guard l(mu);
      code.reset();
    }
    ffi_zorvane_ffi_future_poll_buffer(future, &answer, reinterpret_cast<uint64_t>(this));
  }
  // The latest poll's code, if its continuation was called.
  std::optional<int8_t> answered() {
    std::lock_guard l(mu);
    return code;
  }
  int call_count() {
    std::lock_guard l(mu);
    return calls;
  }
  int8_t wait() {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kWatchdog, [&] { return code.has_value(); })) {
      ADD_FAILURE() << "a pull still pending after " << kWatchdog.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return *code;
  }
  // Polls until ready, completes and frees: the call status code and the result.
  std::pair<int, ByteList> finish() {
    while (wait() == ZORVANE_FFI_POLL_WAKE) poll();
    host::Status st;
    ValueBuffer b = ffi_zorvane_ffi_future_complete_buffer(future, &st);
    ByteList bytes(b.data, b.data + b.len);
    host::Status fs;
    ffi_zorvane_ffi_buffer_free(b, &fs);
    ffi_zorvane_ffi_future_free_buffer(future);
    return {st.code(), bytes};
  }
};

uint64_t clone_reader(uint64_t r) {
  host::Status st;
  return zorvane_ffi_fn_clone_bytestreamreader(r, &st);
}
uint64_t clone_stream_queue(uint64_t q) {
  host::Status st;
  return zorvane_ffi_fn_clone_incomingstreamqueue(q, &st);
}
uint64_t clone_packet_queue(uint64_t q) {
  host::Status st;
  return zorvane_ffi_fn_clone_outgoingpacketqueue(q, &st);
}
uint64_t clone_incoming(uint64_t m) {
  host::Status st;
  return zorvane_ffi_fn_clone_incomingdatastreammanager(m, &st);
}

// ---- order across inputs ------------------------------------------------------------

enum class Control { AbortAll, AbortSender, AbortOther, Release };

struct OrderCase {
  const char* name;
  Control control;
  bool trailer_sent;  // the stream's trailer is queued before the control input
  bool ends_abnormally;
};

class ControlAfterPackets : public ::testing::TestWithParam<OrderCase> {};

// A control input queued after a stream's packets takes effect after them: a
// finished stream reads whole, an unfinished one ends abnormally unless the
// control spares its sender.
TEST_P(ControlAfterPackets, TakesEffectAfterThePacketsQueuedBeforeIt) {
  const OrderCase& c = GetParam();
  const std::string payload = payload_of(60000, 'o');
  std::vector<ByteList> packets = packets_for(payload);
  ASSERT_GE(packets.size(), 3u);
  auto receiver = Receiver::make();
  const uint64_t in = incoming_new(*receiver);
  handle_packet(in, reid(packets.front(), "s1", "mallory"));
  Opened opened = receiver->wait_opened(1);
  auto read = read_all(opened.reader, false);
  const size_t last = c.trailer_sent ? packets.size() : packets.size() - 1;
  for (size_t i = 1; i < last; ++i) handle_packet(in, reid(packets[i], "s1", "mallory"));
  switch (c.control) {
    case Control::AbortAll: abort_all(in); break;
    case Control::AbortSender: abort_from(in, "mallory"); break;
    case Control::AbortOther: abort_from(in, "bob"); break;
    case Control::Release: free_incoming(in); break;
  }
  if (!c.trailer_sent && !c.ends_abnormally) handle_packet(in, reid(packets.back(), "s1", "mallory"));
  Outcome o = within(std::move(read), "read_all");
  if (c.ends_abnormally) {
    ASSERT_EQ(o.code, 1);
    EXPECT_EQ(stream_failure(o.buffer).index, kAbnormalEnd);
  } else {
    ASSERT_EQ(o.code, 0) << stream_failure(o.buffer).reason;
    EXPECT_EQ(read_all_value(o, false), payload);
  }
  free_reader(opened.reader, false);
  if (c.control != Control::Release) {
    EXPECT_EQ(open_stream_count(in), 0u);
    free_incoming(in);
  }
  receiver->wait_freed();
  EXPECT_EQ(receiver->frees(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    HostileHost, ControlAfterPackets,
    ::testing::Values(OrderCase{"AbortAllAfterTrailer", Control::AbortAll, true, false},
                      OrderCase{"AbortSenderAfterTrailer", Control::AbortSender, true, false},
                      OrderCase{"ReleaseAfterTrailer", Control::Release, true, false},
                      OrderCase{"AbortAllMidStream", Control::AbortAll, false, true},
                      OrderCase{"AbortSenderMidStream", Control::AbortSender, false, true},
                      OrderCase{"AbortOtherMidStream", Control::AbortOther, false, false},
                      OrderCase{"ReleaseMidStream", Control::Release, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader closed from one thread while another hands in its stream's packets:
// the pending read ends, the closed stream is never reopened by its later
// packets, and no stream stays open.
TEST(HostileHost, ReaderCloseRacesItsPackets) {
  const std::string payload = payload_of(60000, 'r');
  std::vector<ByteList> packets = packets_for(payload);
  for (int i = 0; i < 20; ++i) {
    auto receiver = Receiver::make();
    const uint64_t in = incoming_new(*receiver);
    const std::string id = "r" + std::to_string(i);
    handle_packet(in, reid(packets.front(), id, "mallory"));
    Opened opened = receiver->wait_opened(1);
    auto read = read_all(opened.reader, false);
    std::thread feeder([&] {
      for (size_t k = 1; k < packets.size(); ++k) handle_packet(in, reid(packets[k], id, "mallory"));
    });
    std::thread closer([&] { close_reader(opened.reader, false); });
    feeder.join();
    closer.join();
    Outcome o = within(std::move(read), "read_all against close");
    if (o.code == 0) {
      EXPECT_EQ(read_all_value(o, false), payload) << i;
    }
    EXPECT_EQ(open_stream_count(in), 0u) << i;
    free_reader(opened.reader, false);
    free_incoming(in);
    receiver->wait_freed();
    EXPECT_EQ(receiver->opened_.size(), 1u) << i;
    EXPECT_EQ(receiver->frees(), 1) << i;
  }
}

// ---- release under load ---------------------------------------------------------------

// Many senders flood a manager whose last handle goes mid-flood from another
// thread: every reader the host got ends (whole or abnormally), the delegate is
// released once.
TEST(HostileHost, ManagerReleasedMidFlood) {
  const std::string payload = payload_of(40000, 'f');
  std::vector<ByteList> packets = packets_for(payload);
  for (int i = 0; i < 10; ++i) {
    auto receiver = Receiver::make();
    const uint64_t in = incoming_new(*receiver);
    std::thread flooders[3];
    for (int s = 0; s < 3; ++s) {
      flooders[s] = std::thread([&, s, in2 = clone_incoming(in)] {
        const std::string sender = "sender" + std::to_string(s);
        for (int k = 0; k < 20; ++k)
          for (const auto& p : packets) handle_packet(in2, reid(p, "f" + std::to_string(k), sender));
        free_incoming(in2);
      });
    }
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
      free_incoming(in);
    });
    for (auto& t : flooders) t.join();
    releaser.join();
    receiver->wait_freed();
    EXPECT_EQ(receiver->frees(), 1) << i;
    for (const Opened& o : receiver->opened_) {
      Outcome r = within(read_all(o.reader, false), "read_all after release");
      if (r.code == 0) {
        EXPECT_EQ(read_all_value(r, false), payload);
      } else {
        EXPECT_EQ(stream_failure(r.buffer).index, kAbnormalEnd);
      }
      free_reader(o.reader, false);
    }
  }
}

// A write whose delivery the host holds, while the host drops the writer and
// the manager and completes late (twice) from other threads: the write ends, every
// delivery's HostFuture is freed once and the delegate once.
TEST(HostileHost, WriterAndManagerDroppedWhileTheirDeliveryIsHeld) {
  for (int i = 0; i < 20; ++i) {
    auto registry = Registry::make(2, {});
    auto sink = PacketSink::make(nullptr);
    uint64_t out = outgoing_new(*sink, *registry);
    Outcome w = within(stream_bytes(out, ByteOptions{}), "stream_bytes");
    ASSERT_EQ(w.code, 0);
    sink->queue(Delivery{0, "", false, Completion::Held});
    std::promise<Outcome> wrote;
    std::thread writer([&] { wrote.set_value(write_bytes(w.value, ByteList(500, 7))); });
    sink->wait_held(1);
    const int8_t status = static_cast<int8_t>(i % 3);
    std::thread completer([&] {
      sink->complete_held(Delivery{status, "late"});
    });
    std::thread dropper([&] {
      if (i % 2) free_writer(w.value, false);
      free_outgoing(out);
      if (i % 2 == 0) free_writer(w.value, false);
    });
    completer.join();
    dropper.join();
    Outcome o = within(wrote.get_future(), "the held write");
    writer.join();
    // The host's outcome, or Internal when the release overtook the completion.
    if (o.code != 0) {
      const int32_t index = stream_failure(o.buffer).index;
      EXPECT_TRUE(index == kSendFailed || index == kInternal) << i << " " << index;
      if (status == 0) {
        EXPECT_EQ(index, kInternal) << i;
      }
    }
    sink->wait_freed();
    registry->wait_freed();
    EXPECT_EQ(sink->frees(), 1) << i;
    EXPECT_EQ(sink->future_frees(), static_cast<int>(sink->batches().size())) << i;
    EXPECT_EQ(sink->complete_held(Delivery{2, "stray"}), 0u) << i;
  }
}

// ---- pulls against cancel -------------------------------------------------------------

// A cancelled pull answers at once, and a stream that arrived meanwhile is not
// lost with it: the next pull hands it out.
TEST(HostileHost, CancelledPullLosesNoStream) {
  const std::vector<ByteList> one = packets_for("tiny");
  ASSERT_EQ(one.size(), 1u);
  auto [in, queue] = polled_incoming();
  int handed = 0;
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    Pull pull;
    pull.future = zorvane_ffi_fn_method_incomingstreamqueue_next_opened_stream(clone_stream_queue(queue));
    pull.poll();
    std::thread feeder([&] { handle_packet(in, reid(one.front(), "c" + std::to_string(i), "mallory")); });
    std::thread canceller([&] {
      if (i % 2) std::this_thread::yield();
      ffi_zorvane_ffi_future_cancel_buffer(pull.future);
    });
    feeder.join();
    canceller.join();
    auto [code, bytes] = pull.finish();
    if (code == 0) {
      auto o = opened_of(Outcome{0, 0, bytes});
      ASSERT_TRUE(o.has_value()) << i;
      free_reader(o->reader, false);
      ++handed;
    } else {
      ASSERT_EQ(code, 3) << i;
    }
  }
  // What the cancelled pulls did not take is still queued: the forwarder hands
  // each stream over in time, so a pull that waits in vain means one was lost.
  while (handed < kRounds) {
    auto pending = next_opened(queue);
    if (pending.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "lost " << (kRounds - handed) << " of " << kRounds << " streams";
      close_stream_queue(queue);
      EXPECT_FALSE(opened_of(within(std::move(pending), "woken by close")).has_value());
      break;
    }
    auto o = opened_of(pending.get());
    ASSERT_TRUE(o.has_value());
    free_reader(o->reader, false);
    ++handed;
  }
  EXPECT_EQ(handed, kRounds);
  free_stream_queue(queue);
  free_incoming(in);
}

// The same for a reader's next: a chunk that arrives as its read is cancelled
// is read by the next call, so the stream reads back whole.
TEST(HostileHost, CancelledReadLosesNoChunk) {
  const std::string payload = payload_of(1'500'000, 'k');
  std::vector<ByteList> packets = packets_for(payload);
  ASSERT_GE(packets.size(), 20u);
  auto receiver = Receiver::make();
  const uint64_t in = incoming_new(*receiver);
  handle_packet(in, reid(packets.front(), "k", "mallory"));
  Opened opened = receiver->wait_opened(1);
  std::string got;
  auto take = [&](const ByteList& b) {
    Dec d(b);
    if (d.u8() == 0) return false;
    ByteList chunk = d.bytes();
    got.append(chunk.begin(), chunk.end());
    return true;
  };
  for (size_t k = 1; k + 1 < packets.size(); ++k) {
    Pull pull;
    pull.future = zorvane_ffi_fn_method_bytestreamreader_next(clone_reader(opened.reader));
    pull.poll();
    std::thread feeder([&] { handle_packet(in, reid(packets[k], "k", "mallory")); });
    std::thread canceller([&] {
      if (k % 2) std::this_thread::yield();
      ffi_zorvane_ffi_future_cancel_buffer(pull.future);
    });
    feeder.join();
    canceller.join();
    auto [code, bytes] = pull.finish();
    if (code == 0) {
      EXPECT_TRUE(take(bytes)) << k;
    } else {
      ASSERT_EQ(code, ZORVANE_FFI_CALL_CANCELLED) << k;
    }
  }
  handle_packet(in, reid(packets.back(), "k", "mallory"));
  for (int guard = 0; guard < 1000; ++guard) {
    Outcome o = within(read_next(opened.reader, false), "read_next");
    ASSERT_EQ(o.code, 0);
    if (!take(o.buffer)) break;
  }
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  free_reader(opened.reader, false);
  free_incoming(in);
  receiver->wait_freed();
}

// Pending pulls of every kind end when cancelled or freed from another thread,
// also after the host has dropped the queue and its manager.
struct PendingCase {
  const char* name;
  bool free_instead;  // free the future instead of cancelling it
  bool drop_owner;    // release the queue and manager handles first
};

class PendingPull : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingPull, EndsOnCancelWithoutAnItem) {
  const PendingCase& c = GetParam();
  auto registry = Registry::make(2, {});
  auto [in, streams] = polled_incoming();
  auto [out, packets] = polled_outgoing(*registry);
  // An open stream without data yet, for a pending read.
  std::vector<ByteList> big = packets_for(payload_of(40000, 'p'));
  handle_packet(in, reid(big.front(), "open", "mallory"));
  auto opened = opened_of(within(next_opened(streams), "opened"));
  ASSERT_TRUE(opened.has_value());

  std::vector<std::unique_ptr<Pull>> pulls;
  for (int k = 0; k < 4; ++k) {
    auto p = std::make_unique<Pull>();
    switch (k) {
      case 0: p->future = zorvane_ffi_fn_method_bytestreamreader_next(clone_reader(opened->reader)); break;
      case 1: p->future = zorvane_ffi_fn_method_incomingstreamqueue_next_opened_stream(clone_stream_queue(streams)); break;
      case 2: p->future = zorvane_ffi_fn_method_incomingstreamqueue_next_closed_stream(clone_stream_queue(streams)); break;
      case 3: p->future = zorvane_ffi_fn_method_outgoingpacketqueue_next_packets(clone_packet_queue(packets)); break;
    }
    p->poll();
    pulls.push_back(std::move(p));
  }
  std::this_thread::sleep_for(20ms);
  for (auto& p : pulls) {
    if (p->answered() == ZORVANE_FFI_POLL_WAKE) p->poll();
    EXPECT_NE(p->answered(), std::optional<int8_t>(ZORVANE_FFI_POLL_READY)) << "a pull ready without an item";
  }
  if (c.drop_owner) {
    free_stream_queue(streams);
    free_packet_queue(packets);
    free_incoming(in);
    free_outgoing(out);
  }
  std::thread ender([&] {
    for (auto& p : pulls) {
      if (c.free_instead) {
        ffi_zorvane_ffi_future_free_buffer(p->future);
      } else {
        ffi_zorvane_ffi_future_cancel_buffer(p->future);
      }
    }
  });
  ender.join();
  for (auto& p : pulls) {
    if (c.free_instead) continue;  // freed: no complete
    auto [code, bytes] = p->finish();
    EXPECT_EQ(code, ZORVANE_FFI_CALL_CANCELLED);
  }
  std::vector<int> calls;
  for (auto& p : pulls) calls.push_back(p->call_count());
  // No continuation runs once cancel or free has returned.
  std::this_thread::sleep_for(10ms);
  for (size_t k = 0; k < pulls.size(); ++k) EXPECT_EQ(pulls[k]->call_count(), calls[k]) << k;
  free_reader(opened->reader, false);
  if (!c.drop_owner) {
    close_stream_queue(streams);
    close_packet_queue(packets);
    free_stream_queue(streams);
    free_packet_queue(packets);
    free_incoming(in);
    free_outgoing(out);
  }
  registry->wait_freed();
}

INSTANTIATE_TEST_SUITE_P(HostileHost, PendingPull,
                         ::testing::Values(PendingCase{"Cancelled", false, false},
                                           PendingCase{"Freed", true, false},
                                           PendingCase{"CancelledAfterDrop", false, true},
                                           PendingCase{"FreedAfterDrop", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bounded queues and control under load --------------------------------------------

// A writer that floods an unpulled packet queue waits once the backlog is full;
// closing the queue ends that wait with an error, and what was queued is still
// handed out before none.
TEST(HostileHost, QueueCloseEndsAWriteHeldByBackpressure) {
  auto registry = Registry::make(2, {});
  auto [out, packets] = polled_outgoing(*registry);
  Outcome w = within(stream_bytes(out, ByteOptions{}), "stream_bytes");
  ASSERT_EQ(w.code, 0);
  const uint64_t writer = w.value;
  std::atomic<int> written{0};
  std::promise<Outcome> last;
  std::thread flooder([&] {
    for (int k = 0; k < 5000; ++k) {
      Outcome o = write_bytes(writer, ByteList(100, static_cast<uint8_t>(k)));
      if (o.code != 0) {
        last.set_value(o);
        return;
      }
      written.fetch_add(1);
    }
    last.set_value(Outcome{0, 0, {}});
  });
  // Wait until the writer stalls on the backlog.
  int seen = -1;
  for (int k = 0; k < 300 && !(seen == written.load() && seen >= 1000); ++k) {
    seen = written.load();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(written.load(), 5000) << "the backlog never held the writer";
  EXPECT_GE(written.load(), 1000);
  close_packet_queue(packets);
  Outcome end = within(last.get_future(), "the held write after close");
  flooder.join();
  EXPECT_NE(end.code, 0);
  size_t drained = 0;
  for (;;) {
    auto batch = packets_of(within(next_packets(packets), "drain"));
    if (!batch) break;
    drained += batch->size();
  }
  EXPECT_GE(drained, static_cast<size_t>(written.load()));
  free_writer(writer, false);
  free_packet_queue(packets);
  free_outgoing(out);
  registry->wait_freed();
}

// A closed, unpulled stream queue keeps no stream: a flood of streams whose
// readers nobody takes leaves the live heap about where it was.
TEST(HostileHost, ClosedUnpulledStreamQueueKeepsNoData) {
  std::vector<ByteList> packets = packets_for(payload_of(60000, 'm'));
  auto [in, queue] = polled_incoming();
  close_stream_queue(queue);
  ASSERT_EQ(open_stream_count(in), 0u);
  const size_t before = live_heap_bytes();
  for (int k = 0; k < 200; ++k) {
    const std::string sender = "s" + std::to_string(k % 7);
    // No trailer: the stream would stay open if its reader were kept.
    for (size_t i = 0; i + 1 < packets.size(); ++i) handle_packet(in, reid(packets[i], "m" + std::to_string(k), sender));
  }
  (void)open_stream_count(in);  // answered once every packet before it was taken: none is still queued
  // 200 streams of 60 kB were handed in. The chunks that reached a stream's
  // reader before the forwarder offered it to the closed queue go with the
  // reader, which may be after the manager has taken every packet.
  const auto limit = std::chrono::steady_clock::now() + kWatchdog;
  size_t after = live_heap_bytes();
  while (after >= before + 3'000'000 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
    after = live_heap_bytes();
  }
  EXPECT_LT(after, before + 3'000'000) << "grew by " << (after - before);
  // A stream whose reader was dropped still ends with its trailer.
  for (int k = 0; k < 200; ++k) handle_packet(in, reid(packets.back(), "m" + std::to_string(k), "s" + std::to_string(k % 7)));
  EXPECT_EQ(open_stream_count(in), 0u);
  EXPECT_FALSE(opened_of(within(next_opened(queue), "closed queue")).has_value());
  free_stream_queue(queue);
  free_incoming(in);
}

// One sender opening streams without end is held to its cap; another sender's
// stream still arrives whole, and an abort of the flooder closes every one.
TEST(HostileHost, OpenStreamFloodIsCappedPerSender) {
  const std::string payload = payload_of(40000, 'b');
  std::vector<ByteList> packets = packets_for(payload);
  auto receiver = Receiver::make();
  const uint64_t in = incoming_new(*receiver);
  for (int k = 0; k < 1100; ++k) handle_packet(in, reid(packets.front(), "x" + std::to_string(k), "mallory"));
  for (const auto& p : packets) handle_packet(in, reid(p, "x0", "bob"));
  EXPECT_EQ(open_stream_count(in), 1000u);
  Opened bob = receiver->wait_opened(1001);
  ASSERT_EQ(bob.identity, "bob");
  EXPECT_EQ(read_all_value(within(read_all(bob.reader, false), "bob's stream"), false), payload);
  abort_from(in, "mallory");
  EXPECT_EQ(open_stream_count(in), 0u);
  // The abort gave the flooder its slots back.
  for (const auto& p : packets) handle_packet(in, reid(p, "again", "mallory"));
  Opened again = receiver->wait_opened(1002);
  EXPECT_EQ(again.identity, "mallory");
  EXPECT_EQ(read_all_value(within(read_all(again.reader, false), "the stream after the abort"), false), payload);
  for (size_t n = 1; n <= 1002; ++n) free_reader(receiver->wait_opened(n).reader, false);
  free_incoming(in);
  receiver->wait_freed();
  EXPECT_EQ(receiver->frees(), 1);
}

// ---- long runs of inputs ----------------------------------------------------------------

// Streams of a few payloads, so that a chunk handed to another stream shows.
constexpr int kVariants = 3;
constexpr int32_t kAlreadyClosed = 1;

struct RunPayloads {
  std::string payload[kVariants];
  std::vector<ByteList> packets[kVariants];  // header, chunks, trailer
};

const RunPayloads& run_payloads() {
  static const RunPayloads* r = [] {
    auto* p = new RunPayloads;
    for (int v = 0; v < kVariants; ++v) {
      p->payload[v] = payload_of(12 * 15000 - 1000 * v, static_cast<char>('a' + v));
      p->packets[v] = packets_for(p->payload[v]);
      EXPECT_EQ(p->packets[v].size(), p->packets[0].size());
    }
    return p;
  }();
  return *r;
}

// Stream k of sender s.
std::string run_sender(int s) { return "s" + std::to_string(s); }
std::string run_id(int k) { return "L" + std::to_string(k); }
int run_variant(int s, int k) { return (s + k) % kVariants; }
// Sender and stream numbers back from a delegate call.
std::pair<int, int> run_key(const std::string& identity, const std::string& id) {
  return {std::stoi(identity.substr(1)), std::stoi(id.substr(1))};
}

ByteList run_packet(int s, int k, size_t i) {
  return reid(run_payloads().packets[run_variant(s, k)][i], run_id(k), run_sender(s));
}

// Holds every worker of the library's runtime inside a delegate call of managers
// of its own, so that inputs queue up with no loop to take them until let_go().
class WorkersHeld {
 public:
  WorkersHeld() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    static const std::vector<ByteList> one = packets_for("hold");
    for (unsigned i = 0; i < n; ++i) {
      auto r = Receiver::make();
      r->on_open = [this] {
        std::unique_lock l(mu_);
        ++inside_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
      };
      receivers_.push_back(r);
      managers_.push_back(incoming_new(*r));
      handle_packet(managers_.back(), one.front());
    }
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kWatchdog, [&] { return inside_ == n; })) {
      ADD_FAILURE() << inside_ << " of " << n << " workers held";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  void let_go() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~WorkersHeld() {
    let_go();
    for (uint64_t m : managers_) free_incoming(m);
    for (auto& r : receivers_) {
      r->wait_freed();
      free_reader(r->wait_opened(1).reader, false);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned inside_ = 0;
  bool open_ = false;
  std::vector<std::shared_ptr<Receiver>> receivers_;
  std::vector<uint64_t> managers_;
};

enum class Reading { Next, CancelledNext, CloseMidway, All };

// What a reader got, in order, and how its stream ended.
struct Read {
  std::string got;
  int code = 0;
  int32_t failure = 0;
};

// Reads one stream to its end as `how` says. CloseMidway closes the reader after
// its first chunk and reads once more.
Read read_stream(uint64_t reader, Reading how) {
  Read r;
  if (how == Reading::All) {
    Outcome o = within(read_all(reader, false), "read_all");
    r.code = o.code;
    if (o.code == 0) r.got = read_all_value(o, false);
    else r.failure = stream_failure(o.buffer).index;
    return r;
  }
  for (int n = 0; n < 10000; ++n) {
    if (how == Reading::CloseMidway && !r.got.empty()) {
      close_reader(reader, false);
      how = Reading::Next;
    }
    Outcome o;
    if (how == Reading::CancelledNext && n % 2 == 0) {
      Pull pull;
      pull.future = zorvane_ffi_fn_method_bytestreamreader_next(clone_reader(reader));
      pull.poll();
      std::thread canceller([&] {
        if (n % 4) std::this_thread::yield();
        ffi_zorvane_ffi_future_cancel_buffer(pull.future);
      });
      canceller.join();
      auto [code, bytes] = pull.finish();
      if (code == ZORVANE_FFI_CALL_CANCELLED) continue;
      if (code != 0) {
        // The error went with the pull: read it once more, which ends the stream.
        r.code = code;
        return r;
      }
      o = Outcome{0, 0, bytes};
    } else {
      o = within(read_next(reader, false), "read_next");
    }
    if (o.code != 0) {
      r.code = o.code;
      r.failure = stream_failure(o.buffer).index;
      return r;
    }
    Dec d(o.buffer);
    if (d.u8() == 0) return r;
    ByteList chunk = d.bytes();
    r.got.append(chunk.begin(), chunk.end());
  }
  ADD_FAILURE() << "a stream that never ends";
  return r;
}

// Every stream has one open and, later, one close, and each sender's streams
// open in the order their headers were queued.
void expect_calls_in_order(Receiver& receiver, size_t streams) {
  std::map<std::pair<int, int>, int> opened_at, closed_at;
  std::map<int, int> last_opened;
  int at = 0;
  for (const Receiver::Call& c : receiver.calls()) {
    ++at;
    if (c.opened) {
      const auto key = run_key(c.identity, byte_info(reader_info(c.reader, false)).id);
      EXPECT_TRUE(opened_at.emplace(key, at).second) << "opened twice: " << c.identity << " " << key.second;
      auto [last, first] = last_opened.try_emplace(key.first, key.second);
      if (!first) {
        EXPECT_LT(last->second, key.second) << "opened out of order: " << c.identity;
        last->second = key.second;
      }
    } else {
      const auto key = run_key(c.identity, c.stream_id);
      EXPECT_TRUE(closed_at.emplace(key, at).second) << "closed twice: " << c.identity << " " << c.stream_id;
      auto open = opened_at.find(key);
      EXPECT_TRUE(open != opened_at.end()) << "closed before its open: " << c.identity << " " << c.stream_id;
    }
  }
  EXPECT_EQ(opened_at.size(), streams);
  EXPECT_EQ(closed_at.size(), streams);
}

struct LongRunCase {
  const char* name;
  int senders;
  int streams_per_sender;
  bool interleave;  // a sender's streams take their chunks in turn
};

class LongRun : public ::testing::TestWithParam<LongRunCase> {};

// Senders flood many streams at once, hundreds of inputs ahead of the loop,
// while readers pull, cancel pulls and close midway: every stream reads back
// whole and in order (or, closed, a prefix of itself), every stream's close
// follows its open, and the delegate is called one call at a time, in the order
// each sender's packets were queued.
TEST_P(LongRun, ReadersGetEveryChunkInOrder) {
  const LongRunCase& c = GetParam();
  const RunPayloads& run = run_payloads();
  const size_t packets = run.packets[0].size();
  const int total = c.senders * c.streams_per_sender;
  for (int round = 0; round < 3; ++round) {
    auto receiver = Receiver::make();
    const uint64_t in = incoming_new(*receiver);
    // The first half of every sender's packets queues while no worker is free,
    // so the loop starts on a run of hundreds of inputs.
    std::optional<WorkersHeld> held(std::in_place);
    std::atomic<int> halfway{0};
    std::vector<std::thread> flooders;
    for (int s = 0; s < c.senders; ++s) {
      flooders.emplace_back([&, s, in2 = clone_incoming(in)] {
        const int K = c.streams_per_sender;
        std::vector<std::pair<int, size_t>> order;  // (stream, packet)
        for (int k = 0; k < K; ++k) order.emplace_back(k, 0);
        if (c.interleave) {
          for (size_t i = 1; i < packets; ++i)
            for (int k = 0; k < K; ++k) order.emplace_back(k, i);
        } else {
          for (int k = 0; k < K; ++k)
            for (size_t i = 1; i < packets; ++i) order.emplace_back(k, i);
        }
        for (size_t n = 0; n < order.size(); ++n) {
          if (n == order.size() / 2) halfway.fetch_add(1);
          handle_packet(in2, run_packet(s, order[n].first, order[n].second));
        }
        free_incoming(in2);
      });
    }
    while (halfway.load() < c.senders) std::this_thread::sleep_for(1ms);
    held->let_go();
    // Reader n reads as n says; four threads take the readers as they open.
    constexpr int kReaders = 4;
    std::vector<Read> reads(static_cast<size_t>(total));
    std::vector<Opened> opens(static_cast<size_t>(total));
    auto how = [](int n) { return static_cast<Reading>(n % 4); };
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        for (int n = t; n < total; n += kReaders) {
          opens[n] = receiver->wait_opened(static_cast<size_t>(n) + 1);
          reads[n] = read_stream(opens[n].reader, how(n));
        }
      });
    }
    for (auto& f : flooders) f.join();
    for (auto& r : readers) r.join();
    held.reset();
    EXPECT_EQ(open_stream_count(in), 0u) << round;
    receiver->wait_closed(static_cast<size_t>(total));
    for (int n = 0; n < total; ++n) {
      const auto [s, k] = run_key(opens[n].identity, byte_info(reader_info(opens[n].reader, false)).id);
      const std::string& payload = run.payload[run_variant(s, k)];
      const Read& r = reads[n];
      if (how(n) == Reading::CloseMidway) {
        EXPECT_EQ(r.code, 1) << n;
        EXPECT_EQ(r.failure, kAlreadyClosed) << n;
        EXPECT_TRUE(payload.compare(0, r.got.size(), r.got) == 0) << "not a prefix: " << n;
      } else {
        EXPECT_EQ(r.code, 0) << n;
        EXPECT_EQ(r.got.size(), payload.size()) << n;
        EXPECT_TRUE(r.got == payload) << "chunks lost, doubled or reordered: " << n;
      }
    }
    expect_calls_in_order(*receiver, static_cast<size_t>(total));
    for (const Opened& o : opens) free_reader(o.reader, false);
    free_incoming(in);
    receiver->wait_freed();
    EXPECT_EQ(receiver->frees(), 1) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(HostileHost, LongRun,
                         ::testing::Values(LongRunCase{"FewSendersInterleaved", 2, 24, true},
                                           LongRunCase{"ManySendersInterleaved", 6, 6, true},
                                           LongRunCase{"ManySendersStreamByStream", 6, 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- control inputs inside a long run ----------------------------------------------------

enum class RunControl { AbortAll, AbortSender, Count, Release, ReleaseWhileHeld };

struct RunControlCase {
  const char* name;
  RunControl control;
};

class ControlInLongRun : public ::testing::TestWithParam<RunControlCase> {};

// One thread queues, in order: every stream's header, half of every stream's
// chunks, the rest of every even stream (which ends), then a control input,
// then the rest of the odd streams. The control sees exactly the inputs before
// it: an aborted stream reads every chunk queued before the abort, then ends
// abnormally; a count finds the odd streams open; a release ends the odd streams
// after their first half and frees the delegate once, with nothing after.
TEST_P(ControlInLongRun, TakesEffectAfterThePacketsBeforeIt) {
  const RunControlCase& c = GetParam();
  const RunPayloads& run = run_payloads();
  constexpr int kSenders = 3, kStreams = 8, kTotal = kSenders * kStreams;
  constexpr size_t kHalf = 6;  // chunks of an odd stream before the control
  const size_t packets = run.packets[0].size();
  for (int round = 0; round < 3; ++round) {
    auto receiver = Receiver::make();
    const uint64_t in = incoming_new(*receiver);
    // Readers pull while the packets are queued, as the streams open.
    std::vector<std::optional<Opened>> opens(kTotal);
    std::vector<Read> reads(kTotal);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int n = t; n < kTotal; n += 4) {
          opens[n] = receiver->wait_opened_or_freed(static_cast<size_t>(n) + 1);
          if (!opens[n]) return;  // released before the host got it
          reads[n] = read_stream(opens[n]->reader, n % 2 ? Reading::Next : Reading::All);
        }
      });
    }
    // Every input below queues before the loop takes the first.
    std::optional<WorkersHeld> workers(std::in_place);
    const uint64_t held = clone_incoming(in);  // the count's own handle
    std::future<Outcome> counted;
    for (int s = 0; s < kSenders; ++s)
      for (int k = 0; k < kStreams; ++k) handle_packet(in, run_packet(s, k, 0));
    for (size_t i = 1; i <= kHalf; ++i)
      for (int s = 0; s < kSenders; ++s)
        for (int k = 0; k < kStreams; ++k) handle_packet(in, run_packet(s, k, i));
    for (int s = 0; s < kSenders; ++s)
      for (int k = 0; k < kStreams; k += 2)
        for (size_t i = kHalf + 1; i < packets; ++i) handle_packet(in, run_packet(s, k, i));
    switch (c.control) {
      case RunControl::AbortAll: abort_all(in); break;
      case RunControl::AbortSender: abort_from(in, run_sender(1)); break;
      case RunControl::Count: {
        // The first poll runs the call on this thread, which queues the request.
        const uint64_t f = zorvane_ffi_fn_method_incomingdatastreammanager_open_stream_count(clone_incoming(held));
        ffi_zorvane_ffi_future_poll_u64(f, [](uint64_t, int8_t) {}, 0);
        counted = std::async(std::launch::async, [f] { return host::finish_u64(f); });
        break;
      }
      case RunControl::Release:
      case RunControl::ReleaseWhileHeld: break;
    }
    free_incoming(held);
    const bool release = c.control == RunControl::Release || c.control == RunControl::ReleaseWhileHeld;
    if (c.control == RunControl::Release) {
      // Released while the loop works through the run.
      workers->let_go();
      free_incoming(in);
    } else if (c.control == RunControl::ReleaseWhileHeld) {
      free_incoming(in);
      workers->let_go();
    } else {
      for (int s = 0; s < kSenders; ++s)
        for (int k = 1; k < kStreams; k += 2)
          for (size_t i = kHalf + 1; i < packets; ++i) handle_packet(in, run_packet(s, k, i));
      workers->let_go();
    }
    if (c.control == RunControl::Count) {
      Outcome o = within(std::move(counted), "open_stream_count in the run");
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.value, static_cast<uint64_t>(kTotal / 2)) << round;
    }
    for (auto& r : readers) r.join();
    workers.reset();
    for (int n = 0; n < kTotal; ++n) {
      if (!opens[n]) {
        EXPECT_TRUE(release) << "stream " << n << " never opened";
        continue;
      }
      const auto [s, k] = run_key(opens[n]->identity, byte_info(reader_info(opens[n]->reader, false)).id);
      const std::string& payload = run.payload[run_variant(s, k)];
      const bool cut = k % 2 == 1 && (c.control == RunControl::AbortAll || release ||
                                      (c.control == RunControl::AbortSender && s == 1));
      const Read& r = reads[n];
      if (!cut) {
        EXPECT_EQ(r.code, 0) << n;
        EXPECT_TRUE(r.got == payload) << "stream " << n << " read " << r.got.size() << " of " << payload.size();
        continue;
      }
      EXPECT_EQ(r.code, 1) << n;
      EXPECT_EQ(r.failure, kAbnormalEnd) << n;
      // Read chunk by chunk (odd streams are), a cut stream gave every chunk
      // queued before the control.
      EXPECT_EQ(r.got.size(), kHalf * 15000) << n;
      EXPECT_TRUE(payload.compare(0, r.got.size(), r.got) == 0) << n;
    }
    if (!release) {
      EXPECT_EQ(open_stream_count(in), 0u) << round;
      receiver->wait_closed(kTotal);
      expect_calls_in_order(*receiver, kTotal);
      free_incoming(in);
    }
    receiver->wait_freed();
    EXPECT_EQ(receiver->frees(), 1) << round;
    // Released before the forwarder could run: the host is told nothing.
    if (c.control == RunControl::ReleaseWhileHeld) {
      EXPECT_TRUE(receiver->calls().empty()) << round;
    }
    for (const auto& o : opens)
      if (o) free_reader(o->reader, false);
  }
}

INSTANTIATE_TEST_SUITE_P(HostileHost, ControlInLongRun,
                         ::testing::Values(RunControlCase{"AbortAll", RunControl::AbortAll},
                                           RunControlCase{"AbortSender", RunControl::AbortSender},
                                           RunControlCase{"OpenStreamCount", RunControl::Count},
                                           RunControlCase{"Release", RunControl::Release},
                                           RunControlCase{"ReleaseWhileHeld", RunControl::ReleaseWhileHeld}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::test::streams
