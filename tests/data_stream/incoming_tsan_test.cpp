// Stress tests of the incoming side and the pulled queues: feeds from several
// threads racing reads, reader closes, queue closes and manager release.
// Bounded in iterations; run under ThreadSanitizer too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.h"
#include "data_stream/polled/queues.h"
#include "fakes.h"
#include "incoming_fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using test::HeaderSpec;
using test::wait;

// All six streams share the id "same-id" and differ only in sender, so packets routed by id alone
// would mix. Each payload is the sender's own name: a stream from p3 must read back as "p3;"
// repeated 200 times, and a foreign, lost or extra chunk breaks the comparison.
TEST(IncomingStressTest, SendersOnSeveralThreadsEachGetTheirOwnStream) {
  test::IncomingFixture f;
  constexpr int kSenders = 6, kChunks = 200;
  for (int s = 0; s < kSenders; ++s) {
    HeaderSpec h;
    h.id = "same-id";
    h.sender = "p" + std::to_string(s);
    f.header(h);
  }
  // The readers below are fetched by index 0 to 5, so every header has to be through before they
  // are used.
  f.flush();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      const std::string sender = "p" + std::to_string(s);
      for (int i = 0; i < kChunks; ++i) f.send(test::chunk_packet(sender, "same-id", i, sender + ";"));
      f.send(test::trailer_packet(sender, "same-id"));
    });
  }
  // Readers read while the packets arrive.
  std::vector<async::JoinHandle<Result<Bytes, StreamError>>> reads;
  for (int s = 0; s < kSenders; ++s) reads.push_back(async::spawn(async::core_runtime(), f.delegate->bytes(s).read_all()));
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSenders; ++s) {
    // The expected text is built from the identity recorded for the stream at this index, so the
    // check does not depend on the order in which the streams opened.
    const std::string sender = f.delegate->opened(s).identity;
    std::string want;
    for (int i = 0; i < kChunks; ++i) want += sender + ";";
    auto r = *wait(reads[s].join());
    ASSERT_THAT(r, ::zv::test::IsOk());
    EXPECT_EQ(r->view(), want);
  }
}

TEST(IncomingStressTest, ReaderCloseRacesDeliveriesAndPendingReads) {
  test::IncomingFixture f;
  constexpr int kStreams = 150;
  // One stream opens per iteration, which is why n also serves as the delegate's index for it.
  for (int n = 0; n < kStreams; ++n) {
    HeaderSpec h;
    h.id = "s" + std::to_string(n);
    f.header(h);
    f.flush();
    auto reader = f.delegate->bytes(n);
    // No trailer is sent in this test, so the read cannot end by the stream completing; it has to
    // be ended by the close.
    auto pending = async::spawn(async::core_runtime(), reader.read_all());
    std::thread feeder([&] {
      for (int i = 0; i < 20; ++i) f.send(test::chunk_packet("alice", h.id, i, "x"));
    });
    std::thread closer([&] { reader.close(); });
    feeder.join();
    closer.join();
    auto r = *wait(pending.join());
    // Closed before or after the read took everything: never both, never a hang.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, StreamError::Kind::AlreadyClosed);
    }
    // Index 20 continues the feeder's 0 to 19, so this is an in-sequence chunk arriving after
    // close() has returned. The stream must still be reported closed.
    f.send(test::chunk_packet("alice", h.id, 20, "x"));
    ASSERT_TRUE(f.delegate->wait_logged("closed " + h.id + " alice"));
  }
  f.flush();
  auto events = f.delegate->events();
  // Each of the 150 ids has already been seen closed in the loop, so a total of exactly 150 leaves
  // no room for a second report of any of them.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("closed"); }), kStreams);
  EXPECT_EQ(f.open_count(), 0u);
}

TEST(IncomingStressTest, ReleaseRacesFeedsAndReads) {
  for (int round = 0; round < 60; ++round) {
    auto delegate = std::make_shared<test::RecordingDelegate>();
    auto m = std::make_unique<IncomingManager>(delegate);
    m->handle_packet_received(test::header_packet(HeaderSpec{}), EncryptionType::None);
    ASSERT_TRUE(delegate->wait_logged("opened s1 alice"));
    auto read = async::spawn(async::core_runtime(), delegate->bytes(0).read_all());
    std::atomic<bool> stop{false};
    // The feeder goes through a raw pointer and is joined before m.reset(), so it never touches a
    // destroyed manager.
    IncomingManager* raw = m.get();
    std::thread feeder([&] {
      for (int i = 0; i < 50 && !stop; ++i)
        raw->handle_packet_received(test::chunk_packet("alice", "s1", i, "y"), EncryptionType::None);
    });
    std::this_thread::yield();
    // Depending on when the feeder sees the flag, anywhere from 0 to 50 chunks have been handed
    // over when the manager is released.
    stop = true;
    feeder.join();
    m.reset();
    auto r = *wait(read.join());
    // Without a trailer the read must fail, even if chunks had already arrived; partial data is
    // not returned as success.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StreamError::abnormal_end("Data stream connection closed"));
  }
}

// A reader's close reaches the loop as an input queued by the closing thread:
// it races the stream's packets, an abort of its sender and the manager's
// release. Every read ends, no stream is reported closed twice, and the
// delegate is released once the manager is gone.
TEST(IncomingStressTest, ReaderCloseRacesAbortAndRelease) {
  for (int round = 0; round < 80; ++round) {
    auto delegate = std::make_shared<test::RecordingDelegate>();
    auto m = std::make_unique<IncomingManager>(delegate);
    for (const char* id : {"a", "b"}) {
      HeaderSpec h;
      h.id = id;
      m->handle_packet_received(test::header_packet(h), EncryptionType::None);
    }
    // Both streams must be open before bytes(0) and bytes(1) are taken. Only two headers have been
    // sent so far, so two log entries are enough to wait for.
    ASSERT_TRUE(delegate->wait_for([](const std::vector<std::string>& l) { return l.size() >= 2; }));
    ByteStreamReader readers[] = {delegate->bytes(0), delegate->bytes(1)};
    std::vector<async::JoinHandle<Result<Bytes, StreamError>>> reads;
    for (auto& r : readers) reads.push_back(async::spawn(async::core_runtime(), r.read_all()));
    IncomingManager* raw = m.get();
    std::thread feeder([&] {
      for (int i = 0; i < 20; ++i)
        for (const char* id : {"a", "b"}) raw->handle_packet_received(test::chunk_packet("alice", id, i, "x"), EncryptionType::None);
    });
    std::thread closer([&] {
      for (auto& r : readers) r.close();
    });
    std::thread aborter([&] { raw->abort_streams_from("alice"); });
    feeder.join();
    aborter.join();
    // The feeder and aborter use the raw pointer and are joined first. The closer touches only the
    // readers, so in even rounds it may still be running during the release.
    if (round % 2 == 0) m.reset();  // released while the closes may still be on their way
    closer.join();
    // Releases the manager in odd rounds; after an even round the pointer is already empty and
    // this does nothing.
    m.reset();
    for (auto& read : reads) {
      auto r = *wait(read.join());
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().kind == StreamError::Kind::AlreadyClosed || r.error().kind == StreamError::Kind::AbnormalEnd)
          << r.error().display();
    }
    // The last reference may be dropped some time after the release, so this polls for up to 2000
    // x 5 ms, about 10 seconds. At a count of 1 only this test owns the delegate.
    for (int i = 0; i < 2000 && delegate.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(delegate.use_count(), 1) << "the forwarder still holds the delegate";
    auto events = delegate->events();
    for (const char* id : {"a", "b"}) {
      const std::string closed = std::string("closed ") + id + " alice";
      // Zero reports are accepted as well; only a duplicate fails.
      EXPECT_LE(std::count(events.begin(), events.end(), closed), 1);
    }
  }
}

TEST(QueueStressTest, CloseRacesPushesAndPulls) {
  for (int round = 0; round < 100; ++round) {
    IncomingStreamQueue q;
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
      for (int i = 0; i < 100; ++i) {
        q.on_stream_closed("s" + std::to_string(i), "a");
        pushed.fetch_add(1);
      }
    });
    // The close point moves with the round: round 0 closes at once, round 99 after at least 99
    // pushes. The pusher carries on regardless, so pushes also land on a closed queue.
    std::thread closer([&] {
      while (pushed.load() < round % 100) std::this_thread::yield();
      q.close();
    });
    // This thread is the puller. The loop ends only on an empty result, so a pull waiting on an
    // empty queue must be woken by the close.
    int pulled = 0;
    while (wait(q.next_closed_stream())) ++pulled;
    pusher.join();
    closer.join();
    // Whatever was queued before the close came out; nothing after it stays.
    EXPECT_LE(pulled, 100);
    EXPECT_EQ(wait(q.next_closed_stream()), std::nullopt);
  }
}

TEST(QueueStressTest, BackloggedDeliveriesRacePullsAndClose) {
  for (int round = 0; round < 40; ++round) {
    auto q = std::make_shared<OutgoingPacketQueue>();
    std::vector<async::JoinHandle<Status<PacketDeliveryError>>> sends;
    for (int s = 0; s < 4; ++s)
      sends.push_back(async::spawn(async::core_runtime(),
                                   q->on_packets_available(std::vector<Bytes>(600, Bytes::copy_from("p")))));
    // The puller takes at most 0 to 4 batches depending on the round, so the close meets the four
    // sends of 600 packets at different stages.
    std::thread puller([&] {
      for (int i = 0; i < round % 5; ++i)
        if (!wait(q->next_packets())) break;
    });
    std::thread closer([&] { q->close(); });
    puller.join();
    closer.join();
    // The sends are joined before the queue is drained, so any still waiting must be ended by the
    // close and not by a later pull.
    for (auto& s : sends) (void)*wait(s.join());  // each ends: delivered, or refused by the close
    while (wait(q->next_packets())) {
    }
  }
}

}  // namespace
}  // namespace zv::ds
