// Bounded stress of the outgoing path: sends, writers and the forwarder raced
// against each other, against the manager's release and against a host that
// completes on its own thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/task.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using namespace ::zv::test;
using K = StreamError::Kind;

// Completes every delivery from a thread of its own, in order, and records the
// batches; a held host completes nothing until released.
class ThreadedHost final : public OutgoingDataStreamManagerDelegate {
 public:
  ThreadedHost() : worker_([this] { loop(); }) {}
  ~ThreadedHost() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  boost::asio::awaitable<Status<PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) override {
    auto [tx, rx] = async::oneshot::channel<bool>();
    std::vector<DataPacket> decoded;
    for (const auto& p : packets) decoded.push_back(*proto::decode<DataPacket>(p));
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(decoded));
      pending_.push_back(std::move(tx));
    }
    cv_.notify_all();
    auto r = co_await rx.recv();
    if (!r.ok() || !*r) co_return Err(PacketDeliveryError{.reason = "refused"});
    co_return Unit{};
  }

  void hold(bool h) {
    {
      std::lock_guard lock(mu_);
      held_ = h;
    }
    cv_.notify_all();
  }
  std::vector<std::vector<DataPacket>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (!held_ && !pending_.empty()); });
      if (stop_) return;
      auto tx = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      (void)tx.send(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<async::oneshot::Sender<bool>> pending_;
  std::vector<std::vector<DataPacket>> batches_;
  bool held_ = false;
  bool stop_ = false;
  std::thread worker_;
};

Bytes filled(size_t n, char c) { return Bytes::copy_from(std::string_view(std::string(n, c))); }

TEST(OutgoingStressTest, ConcurrentSendsEachArriveWholeInOneCall) {
  auto host = std::make_shared<ThreadedHost>();
  auto registry = std::make_shared<FakeRegistry>();
  registry->identities = std::nullopt;  // batch form, so every send is several packets
  OutgoingManager manager(host, registry);
  constexpr int kThreads = 4, kSends = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        SendByteOptions o;
        o.id = std::to_string(t) + "-" + std::to_string(i);
        if (run(manager.send_bytes(filled(16000 + i, static_cast<char>('a' + t)), o)).ok()) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kThreads * kSends);
  for (const auto& batch : host->batches()) {
    ASSERT_EQ(batch.size(), 4u);  // header, two chunks, trailer
    const std::string id = header_of(batch[0])->stream_id;
    for (const auto& p : batch) {
      if (const auto* c = chunk_of(p)) { EXPECT_EQ(c->stream_id, id); }
      if (const auto* tr = trailer_of(p)) { EXPECT_EQ(tr->stream_id, id); }
    }
  }
}

TEST(OutgoingStressTest, ConcurrentWritesOnOneWriterNeverInterleave) {
  auto host = std::make_shared<ThreadedHost>();
  OutgoingManager manager(host, std::make_shared<FakeRegistry>());
  auto writer = run(manager.stream_bytes({}));
  ASSERT_THAT(writer, ::zv::test::IsOk());
  constexpr int kThreads = 4, kWrites = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(run(writer->write(filled(30000, static_cast<char>('a' + t)))).ok());
    });
  }
  // A reader of the state races the writers.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(run(writer->is_open()));
  });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(run(writer->close()).ok());
  std::vector<DataPacket> chunks;
  for (const auto& b : host->batches())
    for (const auto& p : b)
      if (chunk_of(p)) chunks.push_back(p);
  ASSERT_EQ(chunks.size(), static_cast<size_t>(kThreads * kWrites * 2));
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunk_of(chunks[i])->chunk_index, i);
    if (i % 2 == 1) { EXPECT_EQ(chunk_of(chunks[i])->content[0], chunk_of(chunks[i - 1])->content[0]); }
  }
}

// Writes wait behind a held host while the manager is released from another
// thread and some writes are aborted: every write ends, with success or
// Internal (or AlreadyClosed behind a failed write), and nothing is left
// behind.
TEST(OutgoingStressTest, ReleaseAndAbortRaceDeliveries) {
  for (int round = 0; round < 20; ++round) {
    auto host = std::make_shared<ThreadedHost>();
    std::optional<OutgoingManager> manager(std::in_place, host, std::make_shared<FakeRegistry>());
    std::vector<ByteStreamWriter> writers;
    for (int i = 0; i < 3; ++i) writers.push_back(*run(manager->stream_bytes({})));
    host->hold(true);
    std::vector<async::JoinHandle<Status<StreamError>>> writes;
    for (int i = 0; i < 6; ++i)
      writes.push_back(async::spawn(async::core_runtime(), writers[i % 3].write(filled(20000, 'w'))));
    std::thread releaser([&] {
      if (round % 2) host->hold(false);
      manager.reset();
    });
    writes[round % 6].abort();
    releaser.join();
    host->hold(false);
    for (auto& w : writes) {
      auto r = test::block_on(async::core_runtime(), w.join());
      // A write behind a failed one on the same writer finds its stream closed.
      if (r.ok() && !r->ok()) {
        EXPECT_TRUE(r->error() == StreamError::of(K::Internal) || r->error() == StreamError::of(K::AlreadyClosed))
            << r->error().display();
      }
    }
    writers.clear();
  }
}

// Sends that are dropped while they wait for their reply leave their request to
// the forwarder, which delivers it and goes on.
TEST(OutgoingStressTest, DroppedSendsDoNotStopTheForwarder) {
  auto host = std::make_shared<ThreadedHost>();
  OutgoingManager manager(host, std::make_shared<FakeRegistry>());
  for (int round = 0; round < 50; ++round) {
    auto task = async::spawn(async::core_runtime(), manager.send_bytes(filled(100, 'd'), {}));
    task.abort();
    (void)test::block_on(async::core_runtime(), task.join());
  }
  EXPECT_TRUE(run(manager.send_bytes(filled(100, 'e'), {})).ok());
}

}  // namespace
}  // namespace zv::ds
