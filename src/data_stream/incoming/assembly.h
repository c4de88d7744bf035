// StreamAssembly: the incoming streams of one manager, taken one input at a
// time without waiting. It keeps every open stream (chunk order, limits, the
// inflater, trailer checks), feeds the streams' readers and returns, for each
// input, what the delegate is to be told. The manager's loop owns one and hands
// it its inputs in queue order; nothing in it suspends or locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "data_stream/common/error.h"
#include "data_stream/incoming/inflater.h"
#include "data_stream/incoming/reader.h"
#include "protocol/messages.h"

namespace zv::ds {

// Streams one sender identity may hold open at once; headers beyond are dropped.
inline constexpr size_t MAX_OPEN_STREAMS_PER_SENDER = 1000;

}  // namespace zv::ds

namespace zv::ds::incoming {

struct HeaderIn {
  proto::Header header;
  std::string sender;
  EncryptionType encryption_type;
};
// A chunk keeps only its content of the packet it came in.
struct ChunkIn {
  std::string stream_id;
  uint64_t index = 0;
  Bytes content;
  std::string sender;
  EncryptionType encryption_type;
};
struct TrailerIn {
  proto::Trailer trailer;
  std::string sender;
  EncryptionType encryption_type;
};
// The reader of a stream was closed; `serial` names the stream instance it read.
struct ReaderClosed {
  std::string sender;
  std::string stream_id;
  uint64_t serial = 0;
};

using PacketInput = std::variant<HeaderIn, ChunkIn, TrailerIn>;

// The input a received packet carries, or none (it does not decode, or holds no
// data-stream message). Of the packet only the content goes on: a slice when it
// is at least half of the packet, else a copy, so an iv, unknown fields and any
// padding go with the decoded packet.
std::optional<PacketInput> packet_input(const Bytes& packet, EncryptionType encryption_type);

// What the delegate is told, in order.
struct OpenedBytes {
  ByteStreamReader reader;
  std::string identity;
};
struct OpenedText {
  TextStreamReader reader;
  std::string identity;
};
struct Closed {
  std::string stream_id;
  std::string identity;
};
using Event = std::variant<OpenedBytes, OpenedText, Closed>;
using Events = std::vector<Event>;

class StreamAssembly {
 public:
  // `cap` bounds every stream's payload. `on_reader_closed` is run on the thread
  // that closes the reader of an open stream; the owner feeds what it is given
  // back as an input.
  StreamAssembly(uint64_t cap, std::function<void(ReaderClosed)> on_reader_closed);
  StreamAssembly(const StreamAssembly&) = delete;
  StreamAssembly& operator=(const StreamAssembly&) = delete;
  ~StreamAssembly();

  Events take(PacketInput in);
  Events header(HeaderIn in);
  Events chunk(ChunkIn in);
  Events trailer(TrailerIn in);
  // Fails the stream with AlreadyClosed when it is still the instance whose
  // reader was closed.
  Events reader_closed(const ReaderClosed& in);
  Events abort_from(const std::string& identity);
  Events abort_all(std::string_view reason);

  // Streams open now (single-packet streams never count).
  size_t open_count() const { return streams_.size(); }
  uint64_t cap() const { return cap_; }

 private:
  // One open stream.
  struct Stream {
    explicit Stream(ReaderFeed f) : feed(std::move(f)) {}
    std::optional<uint64_t> total_length;
    uint64_t next_index = 0;                 // uncompressed
    std::optional<uint64_t> last_index;      // compressed
    uint64_t bytes_received = 0;             // after decompression
    std::optional<StreamInflater> inflater;  // compressed streams
    bool is_text = false;
    EncryptionType encryption_type{};
    ReaderFeed feed;
    std::shared_ptr<SharedAttributes> attributes;
    uint64_t serial = 0;
  };
  // A stream is named by its sender and its id.
  struct Key {
    std::string sender;
    std::string id;
  };
  struct KeyView {
    std::string_view sender;
    std::string_view id;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (int c = std::string_view(a.sender).compare(b.sender); c != 0) return c < 0;
      return std::string_view(a.id) < std::string_view(b.id);
    }
  };
  using Streams = std::map<Key, Stream, KeyLess>;

  ReaderFeed open_reader(const proto::Header& h, bool is_text, EncryptionType encryption_type,
                         const std::shared_ptr<SharedAttributes>& attributes, const std::string& sender,
                         Events& out);
  void single_packet(const proto::Header& h, bool compressed, bool is_text, const Bytes& content, ReaderFeed& feed,
                     const std::string& sender, Events& out);
  bool deliver(Streams::iterator it, Bytes chunk, Events& out);
  void finish(Streams::iterator it, Events& out);
  void fail(Streams::iterator it, StreamError e, Events& out);
  void remove(Streams::iterator it);
  size_t open_from(const std::string& sender) const;

  const uint64_t cap_;
  const std::function<void(ReaderClosed)> on_reader_closed_;
  Streams streams_;
  std::unordered_map<std::string, size_t> per_sender_;
  uint64_t next_serial_ = 0;
  std::vector<Bytes> pieces_;  // reused by every compressed chunk
};

}  // namespace zv::ds::incoming
