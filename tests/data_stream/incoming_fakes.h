// Test helpers for the incoming side: packet builders, a delegate that records
// what the manager reports, and a way to wait until the manager has caught up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/runtime.h"
#include "base/bytes.h"
#include "data_stream/incoming/manager.h"
#include "protocol/messages.h"

namespace zv::test {

using namespace ::zv::ds;

// Turns short descriptions into encoded packets, feeds them to an IncomingManager and records what
// it reports. A HeaderSpec goes through header_packet, IncomingFixture hands the bytes to the
// manager, and RecordingDelegate logs the resulting opens and closes and keeps the readers. Since
// the reports arrive asynchronously, a test calls flush() or wait_logged() before it looks at the
// delegate. Reader calls are coroutines, which wait() runs to their end.
struct HeaderSpec {
  std::string id = "s1";
  std::string sender = "alice";
  bool text = false;
  std::optional<uint64_t> total_length;
  // A plain integer, so that a test can also put values on the wire that the enum does not name,
  // such as 2 or -1.
  int32_t compression = 0;
  std::optional<Bytes> inline_content;
  std::map<std::string, std::string> attributes;
  bool no_content_header = false;
  EncryptionType own_encryption_type = EncryptionType::None;  // the header's field, never read
};

// The sender goes into the packet around the header, not into the header itself.
inline Bytes header_packet(const HeaderSpec& s) {
  proto::Header h;
  h.stream_id = s.id;
  h.timestamp = 1234;
  h.topic = "topic";
  h.mime_type = s.text ? "text/plain" : "application/octet-stream";
  h.total_length = s.total_length;
  h.encryption_type = s.own_encryption_type;
  h.attributes = s.attributes;
  if (!s.no_content_header) {
    if (s.text) h.content_header = proto::Header::ContentHeader::TextHeader{};
    else h.content_header = proto::Header::ContentHeader::ByteHeader{proto::ByteHeader{"file.bin"}};
  }
  // Empty bytes are not the same as nullopt: they count as inline content of length 0 and complete
  // the stream at once, which flush() depends on.
  h.inline_content = s.inline_content;
  h.compression = static_cast<proto::Header_Compression>(s.compression);
  proto::DataPacket p;
  p.participant_identity = s.sender;
  p.value = proto::DataPacket::Value::Header{std::move(h)};
  return proto::encode(p);
}

inline Bytes chunk_packet(const std::string& sender, const std::string& id, uint64_t index, const Bytes& content) {
  proto::Chunk c;
  c.stream_id = id;
  c.chunk_index = index;
  c.content = content;
  proto::DataPacket p;
  p.participant_identity = sender;
  p.value = proto::DataPacket::Value::Chunk{std::move(c)};
  return proto::encode(p);
}
inline Bytes chunk_packet(const std::string& sender, const std::string& id, uint64_t index, std::string_view text) {
  return chunk_packet(sender, id, index, Bytes::copy_from(text));
}

// An empty reason ends the stream normally; other text makes it an abnormal end with that text.
inline Bytes trailer_packet(const std::string& sender, const std::string& id, std::string reason = {},
                            std::map<std::string, std::string> attributes = {}) {
  proto::Trailer t;
  t.stream_id = id;
  t.reason = std::move(reason);
  t.attributes = std::move(attributes);
  proto::DataPacket p;
  p.participant_identity = sender;
  p.value = proto::DataPacket::Value::Trailer{std::move(t)};
  return proto::encode(p);
}

// Blocks the test thread until `a` is done. A reader call that needs a later packet or a close()
// from the same test must be spawned instead, or the test hangs.
template <class T>
T wait(async::awaitable<T> a) {
  return test::block_on(async::core_runtime(), std::move(a));
}

// Records the manager's reports, in order.
class RecordingDelegate final : public IncomingDataStreamManagerDelegate {
 public:
  // One of `bytes` and `text` is set, depending on the callback that made the entry.
  struct Opened {
    std::optional<ByteStreamReader> bytes;
    std::optional<TextStreamReader> text;
    std::string identity;
  };

  void on_byte_stream_opened(ByteStreamReader reader, std::string identity) override {
    // Comes before the lock because maybe_throw locks mu_ itself. A call that throws leaves no log
    // line and no kept reader.
    maybe_throw();
    std::lock_guard lock(mu_);
    log_.push_back("opened " + reader.id() + " " + identity);
    // Marker streams are logged but their readers are not kept, so the indexes for opened() count
    // a test's own streams: the first is 0 however often flush() ran.
    if (identity != "flush") opened_.push_back({std::move(reader), std::nullopt, std::move(identity)});
    cv_.notify_all();
  }
  void on_text_stream_opened(TextStreamReader reader, std::string identity) override {
    maybe_throw();
    std::lock_guard lock(mu_);
    log_.push_back("opened " + reader.id() + " " + identity);
    if (identity != "flush") opened_.push_back({std::nullopt, std::move(reader), std::move(identity)});
    cv_.notify_all();
  }
  void on_stream_closed(std::string stream_id, std::string identity) override {
    maybe_throw();
    std::lock_guard lock(mu_);
    log_.push_back("closed " + stream_id + " " + identity);
    cv_.notify_all();
  }

  // Waits (bounded) until `pred` holds for the log.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(log_); });
  }
  // Searches the whole log, so a line from earlier in the test satisfies it at once.
  bool wait_logged(const std::string& line) {
    return wait_for([&](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), line) != l.end(); });
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The log without the flush markers.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& l : log())
      if (l.find("flush") == std::string::npos) out.push_back(l);
    return out;
  }
  // Gives out a copy; the entry in opened_ keeps its own reader until drop_readers(). An index not
  // opened yet makes at() throw.
  Opened opened(size_t i) {
    std::lock_guard lock(mu_);
    return opened_.at(i);
  }
  ByteStreamReader bytes(size_t i) { return *opened(i).bytes; }
  TextStreamReader text(size_t i) { return *opened(i).text; }
  size_t opened_count() {
    std::lock_guard lock(mu_);
    return opened_.size();
  }
  void drop_readers() {
    std::lock_guard lock(mu_);
    opened_.clear();
  }
  // Counts calls of all three callbacks, markers included, so the n failures must be used up
  // before a flush(): a marker call that throws is not logged, and flush() would wait in vain.
  void throw_next(int n) {
    std::lock_guard lock(mu_);
    throw_ = n;
  }

 private:
  void maybe_throw() {
    std::lock_guard lock(mu_);
    if (throw_ > 0) {
      --throw_;
      throw std::runtime_error("host refused");
    }
  }
  // Guards the log, the kept readers and the throw counter, which the manager's calls and the test
  // share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<Opened> opened_;
  int throw_ = 0;
};

// A manager over a recording delegate.
struct IncomingFixture {
  explicit IncomingFixture(std::optional<uint64_t> cap = std::nullopt)
      : delegate(std::make_shared<RecordingDelegate>()), manager(delegate, cap) {}

  void send(const Bytes& packet, EncryptionType e = EncryptionType::None) { manager.handle_packet_received(packet, e); }
  void header(const HeaderSpec& s, EncryptionType e = EncryptionType::None) { send(header_packet(s), e); }

  // Returns once the loop has taken every input queued before and the delegate
  // has been told everything up to then: a marker stream goes through both.
  void flush() {
    // A fresh number for each marker, since wait_logged would otherwise find the line of an
    // earlier flush.
    const std::string id = "flush" + std::to_string(flushes_++);
    HeaderSpec s;
    s.id = id;
    s.sender = "flush";
    // With inline content the marker needs no trailer: its header alone leads to an open and a
    // close.
    s.inline_content = Bytes();
    header(s);
    ASSERT_TRUE(delegate->wait_logged("closed " + id + " flush"));
  }
  uint64_t open_count() { return wait(manager.open_stream_count()); }

  // Declared before `manager`, which is built from it; members are initialised in this order and
  // destroyed in reverse.
  std::shared_ptr<RecordingDelegate> delegate;
  IncomingManager manager;
  int flushes_ = 0;
};

}  // namespace zv::test
