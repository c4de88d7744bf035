// Test doubles of the outgoing manager's delegates and helpers to read what the
// host was given.
#pragma once

#include <map>
#include <ostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/cancel.h"
#include "async/block_on.h"
#include "async/runtime.h"
#include "base/random.h"
#include "data_stream/outgoing/delegates.h"
#include "data_stream/outgoing/manager.h"
#include "protocol/messages.h"
#include "testing/result_matchers.h"

namespace zv::ds {
inline void PrintTo(const StreamError& e, std::ostream* os) { *os << e.display(); }
}  // namespace zv::ds

namespace zv::test {

using namespace ::zv::ds;

using proto::DataPacket;

// Polls a send to its end on a runtime that lives as long as the process, as
// the runtimes behind exported futures do (a waker may still be inside its post
// to the runtime when the send's caller moves on), and blocks the calling thread.
template <class T>
T run(boost::asio::awaitable<T> a) {
  static async::Runtime* pollers = new async::Runtime(4, "test-poll");
  auto wrap = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  return std::move(*test::block_on(*pollers, wrap(std::move(a))));
}

// Records every batch, decoded. Completes at once with success, or with
// failure while `fail` is set; while `hold` is set, each call waits for
// release() (or for its cancellation, which it records).
class FakeHost final : public OutgoingDataStreamManagerDelegate {
 public:
  boost::asio::awaitable<Status<PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) override {
    std::vector<DataPacket> decoded;
    for (const auto& p : packets) {
      auto d = proto::decode<DataPacket>(p);
      EXPECT_THAT(d, ::zv::test::IsOk());
      if (d.ok()) decoded.push_back(std::move(*d));
    }
    async::CancellationToken gate;
    Failure fail_now;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(decoded));
      fail_now = fail_;
      if (hold_) gate = gate_;
      else gate.cancel();
    }
    struct Cancelled {
      FakeHost* h;
      bool done = false;
      ~Cancelled() {
        if (!done) {
          std::lock_guard lock(h->mu_);
          ++h->cancelled_;
        }
      }
    } watch{this};
    co_await gate.cancelled();
    watch.done = true;
    switch (fail_now) {
      case Failure::None: break;
      case Failure::Refuse: co_return Err(PacketDeliveryError{.reason = "refused"});
      case Failure::ThrowStd: throw std::runtime_error("host fault");
      case Failure::ThrowOther: throw 42;
    }
    co_return Unit{};
  }

  // How each delivery fails from now on: a refusal, or an exception of either kind.
  enum class Failure { None, Refuse, ThrowStd, ThrowOther };
  void set_fail(bool f) { set_failure(f ? Failure::Refuse : Failure::None); }
  void set_failure(Failure f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    gate_ = async::CancellationToken();
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    gate_.cancel();
  }
  std::vector<std::vector<DataPacket>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Every packet of every batch, in order.
  std::vector<DataPacket> packets() {
    std::vector<DataPacket> all;
    for (auto& b : batches())
      for (auto& p : b) all.push_back(std::move(p));
    return all;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<DataPacket>> batches_;
  Failure fail_ = Failure::None;
  bool hold_ = false;
  async::CancellationToken gate_;
  int cancelled_ = 0;
};

// A registry of known participants; records the calls it answers. Sends on
// several threads call it at once; set it up before the first send. Without
// `identities` the listing fails, as a failed host call does: it throws.
class FakeRegistry final : public RemoteParticipantRegistryDelegate {
 public:
  struct Peer {
    int32_t protocol;
    std::vector<ClientCapability> caps;
  };
  std::map<std::string, Peer> peers;
  std::optional<std::vector<std::string>> identities = std::vector<std::string>{};
  std::vector<std::string> log;

  int32_t remote_client_protocol(std::string id) override {
    record("protocol " + id);
    auto it = peers.find(id);
    return it == peers.end() ? 0 : it->second.protocol;
  }
  std::vector<ClientCapability> remote_capabilities(std::string id) override {
    record("caps " + id);
    auto it = peers.find(id);
    return it == peers.end() ? std::vector<ClientCapability>{} : it->second.caps;
  }
  std::vector<std::string> remote_identities() override {
    record("identities");
    if (!identities) throw std::runtime_error("registry unavailable");
    return *identities;
  }

  void record(std::string call) {
    std::lock_guard lock(mu_);
    log.push_back(std::move(call));
  }
  std::mutex mu_;

  // A peer with protocol 2 and both capabilities.
  static Peer modern() {
    return {2, {ClientCapability::CapPacketTrailer, ClientCapability::CapCompressionDeflateRaw}};
  }
  static Peer no_deflate() { return {2, {ClientCapability::CapPacketTrailer}}; }
  static Peer legacy() { return {1, {ClientCapability::CapCompressionDeflateRaw}}; }
};

class RecordingProgress final : public StreamProgressDelegate {
 public:
  void on_progress(StreamProgress p) override {
    std::lock_guard lock(mu_);
    reports_.push_back(p);
  }
  std::vector<StreamProgress> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<StreamProgress> reports_;
};

inline const proto::Header* header_of(const DataPacket& p) {
  auto* v = std::get_if<DataPacket::Value::Header>(&p.value);
  return v ? &v->value : nullptr;
}
inline const proto::Chunk* chunk_of(const DataPacket& p) {
  auto* v = std::get_if<DataPacket::Value::Chunk>(&p.value);
  return v ? &v->value : nullptr;
}
inline const proto::Trailer* trailer_of(const DataPacket& p) {
  auto* v = std::get_if<DataPacket::Value::Trailer>(&p.value);
  return v ? &v->value : nullptr;
}

// The chunks' contents joined in order; expects indexes 0, 1, 2...
inline std::vector<uint8_t> joined_chunks(const std::vector<DataPacket>& packets) {
  std::vector<uint8_t> out;
  uint64_t next = 0;
  for (const auto& p : packets) {
    if (const auto* c = chunk_of(p)) {
      EXPECT_EQ(c->chunk_index, next++);
      out.insert(out.end(), c->content.begin(), c->content.end());
    }
  }
  return out;
}

inline std::vector<size_t> chunk_sizes(const std::vector<DataPacket>& packets) {
  std::vector<size_t> out;
  for (const auto& p : packets)
    if (const auto* c = chunk_of(p)) out.push_back(c->content.size());
  return out;
}

// Text that deflate shrinks a lot, with enough variety to need many chunks.
inline std::string corpus_text(size_t n) {
  static const char* words[] = {"stream ", "packet ", "chunk ", "header ", "trailer ", "deflate ", "room ",
                                "participant ", "data ", "channel ", "zorvane ", "\xc3\xa9t\xc3\xa9 ",
                                "\xe6\x97\xa5\xe6\x9c\xac ", "\xf0\x9f\x98\x80 "};
  std::string s;
  uint64_t x = 88172645463325252ull;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += words[x % (sizeof(words) / sizeof(words[0]))];
  }
  // Cut back to a character boundary at or below n.
  while (s.size() > n || (!s.empty() && (static_cast<uint8_t>(s[s.size() - 1]) & 0x80))) s.pop_back();
  return s;
}

// A manager over a fresh fake host and registry; `progress` for the sends.
class ManagerTest : public ::testing::Test {
 protected:
  // A new host and manager, keeping the registry.
  void restart() {
    host = std::make_shared<FakeHost>();
    manager.emplace(host, registry);
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
  std::optional<OutgoingManager> manager{std::in_place, host, registry};
};

}  // namespace zv::test
