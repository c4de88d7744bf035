// The pulled queues, on their own and behind the managers.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.h"
#include "base/log_capture.h"
#include "data_stream/outgoing/manager.h"
#include "data_stream/polled/queues.h"
#include "fakes.h"
#include "incoming_fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using test::HeaderSpec;
using test::wait;
using test::LogCapture;
using test::LogEntry;

constexpr const char* kPolled = "zorvane_ffi::core_modules::data_stream::polled";

// Taking the entries empties the capture, so each call answers only for what was logged since the
// last one. Entries of other targets are dropped on the way and cannot be looked at later.
std::vector<LogEntry> polled_logs() {
  std::vector<LogEntry> out;
  for (auto& e : LogCapture::instance().take())
    if (e.target == kPolled) out.push_back(e);
  return out;
}

Bytes b(std::string_view s) { return Bytes::copy_from(s); }

class QueuesTest : public ::testing::Test {
 protected:
  // The capture is shared through one instance, so entries left by an earlier test would otherwise
  // be counted in this one.
  void SetUp() override { LogCapture::instance().take(); }
};

TEST_F(QueuesTest, BacklogWarnsOnceAtExactly1024) {
  IncomingStreamQueue q;
  // Push number 1024 reaches the mark and warns; push 1025 goes past it and must stay silent, so
  // exactly one entry is expected.
  for (int i = 0; i < 1025; ++i) q.on_stream_closed("s" + std::to_string(i), "alice");
  EXPECT_EQ(polled_logs(),
            (std::vector<LogEntry>{{log::Level::Warn, kPolled,
                                    "closed stream queue has reached 1024 pending items; the foreign side is not "
                                    "draining it fast enough"}}));
  // Pulling below the mark and pushing up to it again warns again.
  EXPECT_EQ(*wait(q.next_closed_stream()), (ClosedStream{"s0", "alice"}));
  // Two pulls are needed to get below the mark: 1025 - 1 is still 1024, and only 1025 - 2 = 1023
  // lets the next push arrive at 1024 again.
  EXPECT_EQ(*wait(q.next_closed_stream()), (ClosedStream{"s1", "alice"}));
  q.on_stream_closed("again", "alice");  // 1024 again
  EXPECT_EQ(polled_logs().size(), 1u);
  q.on_stream_closed("again", "alice");
  EXPECT_TRUE(polled_logs().empty());
}

TEST_F(QueuesTest, OpenedStreamsOfBothKindsAndTheirWarning) {
  // The queue is shared: the manager delivers its events into it while the test pulls from the
  // other end.
  auto q = std::make_shared<IncomingStreamQueue>();
  IncomingManager m(q);
  for (int i = 0; i < 1025; ++i) {
    HeaderSpec s;
    s.id = "s" + std::to_string(i);
    // Even numbers become byte streams and odd ones text streams, which is why s0 and s1 are
    // checked below for a byte reader and a text reader.
    s.text = i % 2 == 1;
    // Empty inline content makes the header a whole stream, so each packet leads to one opened and
    // one closed item and both queues pass 1024.
    s.inline_content = Bytes();
    m.handle_packet_received(test::header_packet(s), EncryptionType::None);
  }
  // Nothing is pulled until both warnings came (bounded wait).
  std::vector<std::string> messages;
  // Events reach the queues some time after the packet call returns, so the logs are polled, with
  // at most 20000 sleeps of 1 ms. Messages are collected across rounds because every look at the
  // logs empties them.
  for (int i = 0; i < 20000 && messages.size() < 2; ++i) {
    for (auto& e : polled_logs()) messages.push_back(e.message);
    if (messages.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters here: the opened queue is expected to reach its mark ahead of the closed
  // one.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "incoming stream queue has reached 1024 pending items; the foreign side is not draining it "
                          "fast enough",
                          "closed stream queue has reached 1024 pending items; the foreign side is not draining it "
                          "fast enough"}));
  auto first = *wait(q->next_opened_stream());
  EXPECT_EQ(first.identity, "alice");
  ASSERT_TRUE(first.byte_reader);
  EXPECT_FALSE(first.text_reader);
  auto second = *wait(q->next_opened_stream());
  EXPECT_TRUE(second.text_reader && !second.byte_reader);
  EXPECT_EQ(*wait(q->next_closed_stream()), (ClosedStream{"s0", "alice"}));
  EXPECT_TRUE(polled_logs().empty());  // the 1025th warned of nothing
}

TEST_F(QueuesTest, NextPacketsReturnsEverythingQueued) {
  OutgoingPacketQueue q;
  // Three pending packets are far below the mark, so this delivery finishes although nobody has
  // pulled yet.
  EXPECT_TRUE(test::run(q.on_packets_available({b("1"), b("2"), b("3")})).ok());
  EXPECT_EQ(*wait(q.next_packets()), (std::vector<Bytes>{b("1"), b("2"), b("3")}));
}

TEST_F(QueuesTest, CloseWakesAWaitingPullWithNone) {
  OutgoingPacketQueue packets;
  IncomingStreamQueue streams;
  // Nothing waits for the spawned pulls to start, so each may run before or after the close. Both
  // orders have to end in none.
  auto p = async::spawn(async::core_runtime(), packets.next_packets());
  auto o = async::spawn(async::core_runtime(), streams.next_opened_stream());
  auto c = async::spawn(async::core_runtime(), streams.next_closed_stream());
  packets.close();
  streams.close();
  EXPECT_EQ(*wait(p.join()), std::nullopt);
  EXPECT_FALSE(wait(o.join())->has_value());
  EXPECT_EQ(*wait(c.join()), std::nullopt);
}

TEST_F(QueuesTest, AClosedQueueHandsOutWhatItHoldsThenNone) {
  OutgoingPacketQueue packets;
  ASSERT_TRUE(test::run(packets.on_packets_available({b("a"), b("b")})).ok());
  IncomingStreamQueue streams;
  streams.on_stream_closed("s1", "alice");
  streams.on_stream_closed("s2", "alice");
  packets.close();
  streams.close();
  EXPECT_EQ(*wait(packets.next_packets()), (std::vector<Bytes>{b("a"), b("b")}));
  // One pull empties the packet queue whatever it holds, so the second already gets none. Closed
  // streams come one per pull, so there the third is the first to get none.
  EXPECT_EQ(wait(packets.next_packets()), std::nullopt);
  EXPECT_EQ(*wait(streams.next_closed_stream()), (ClosedStream{"s1", "alice"}));
  EXPECT_EQ(*wait(streams.next_closed_stream()), (ClosedStream{"s2", "alice"}));
  EXPECT_EQ(wait(streams.next_closed_stream()), std::nullopt);
}

TEST_F(QueuesTest, AClosedPacketQueueRefusesDeliveries) {
  OutgoingPacketQueue q;
  q.close();
  auto r = test::run(q.on_packets_available({b("x")}));
  // The refusal is reported to the sender, and the refused packet is not kept either: the pull
  // below finds nothing.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(wait(q.next_packets()), std::nullopt);
}

TEST_F(QueuesTest, DeliveryWaitsWhileTheBacklogIsFullAndFailsOnClose) {
  auto q = std::make_shared<OutgoingPacketQueue>();
  std::vector<Bytes> many(QUEUE_BACKLOG_WARNING_COUNT - 1, b("p"));
  EXPECT_TRUE(test::run(q->on_packets_available(many)).ok());  // 1023 pending: at once
  // The 1024th packet has to wait until the host pulls.
  auto blocked = async::spawn(async::core_runtime(), q->on_packets_available({b("last")}));
  // If the spawned delivery ran first, this pull returns all 1024 packets. If not, it returns 1023
  // and the second pull waits for the last one. Pulling twice without the size check would hang in
  // the first case.
  auto pulled = *wait(q->next_packets());
  // Whatever the race, the wait ends once the host has pulled below the mark.
  if (pulled.size() < QUEUE_BACKLOG_WARNING_COUNT) pulled = *wait(q->next_packets());
  EXPECT_TRUE(wait(blocked.join())->ok());

  // Full again, then closed: the waiting delivery fails.
  std::vector<Bytes> full(QUEUE_BACKLOG_WARNING_COUNT, b("p"));
  // A batch of 1024 fills the drained queue by itself, so the delivery cannot finish without a
  // pull. Whether the close finds it waiting or comes before it, the result is a failure.
  auto stuck = async::spawn(async::core_runtime(), q->on_packets_available(full));
  q->close();
  EXPECT_FALSE(wait(stuck.join())->ok());
}

TEST_F(QueuesTest, AClosedStreamQueueLetsGoOfLaterStreams) {
  auto q = std::make_shared<IncomingStreamQueue>();
  IncomingManager m(q);
  q->close();
  // The queue is closed before the stream opens, so the opened item with its reader has no place
  // to stay.
  m.handle_packet_received(test::header_packet(HeaderSpec{}), EncryptionType::None);
  // The reader was dropped with its item: the next chunk ends the stream.
  for (int i = 0; i < 1000 && wait(m.open_stream_count()) != 0; ++i) {
    // Chunks carry rising indexes from 0 and are repeated until the manager has noticed the
    // missing reader. The count may lag behind the packets, so one chunk might not be enough; 1000
    // rounds bound the loop.
    m.handle_packet_received(test::chunk_packet("alice", "s1", static_cast<uint64_t>(i), "x"), EncryptionType::None);
  }
  EXPECT_EQ(wait(m.open_stream_count()), 0u);
  EXPECT_EQ(wait(q->next_opened_stream()), std::nullopt);
  EXPECT_EQ(wait(q->next_closed_stream()), std::nullopt);
}

TEST_F(QueuesTest, PolledSendCompletesOnceQueued) {
  auto q = std::make_shared<OutgoingPacketQueue>();
  auto registry = std::make_shared<test::FakeRegistry>();
  OutgoingManager m(q, registry);
  SendByteOptions o;
  o.topic = "t";
  // The send is run to its end before anyone pulls: with one packet pending, delivery counts as
  // done once it is queued.
  auto info = test::run(m.send_bytes(b("hello"), o));
  ASSERT_THAT(info, ::zv::test::IsOk());
  auto packets = *wait(q->next_packets());
  ASSERT_EQ(packets.size(), 1u);  // one packet: nobody else is in the room
  // The queue holds encoded packets, so the bytes are decoded before the header can be compared
  // with the returned info.
  auto p = proto::decode<proto::DataPacket>(packets[0]);
  ASSERT_THAT(p, ::zv::test::IsOk());
  ASSERT_TRUE(test::header_of(*p));
  EXPECT_EQ(test::header_of(*p)->stream_id, info->id);
}

}  // namespace
}  // namespace zv::ds
