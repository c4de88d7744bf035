// A hostile host: it floods the data-stream managers, releases what it holds at
// the worst moment, cancels pulls while items arrive and closes queues under
// load. Every attack is bounded in iterations and every wait by the watchdog.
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

}  // namespace
}  // namespace zv::test::streams
