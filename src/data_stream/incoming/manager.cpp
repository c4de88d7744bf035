#include "data_stream/incoming/manager.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/select.h"
#include "async/task.h"
#include "base/log.h"
#include "data_stream/incoming/inflater.h"
#include "protocol/messages.h"

namespace zv::ds {
namespace incoming {
namespace {

constexpr const char* kTarget = "zorvane_data_stream::incoming::manager";

using Kind = StreamError::Kind;
namespace mpsc = async::mpsc;

}  // namespace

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
struct AbortFrom {
  std::string identity;
};
struct AbortAll {};
struct OpenCount {
  async::oneshot::Sender<uint64_t> reply;
};
struct Shutdown {};
// A reader was closed: the loop takes the close notices.
struct Wake {};

struct Input {
  std::variant<HeaderIn, ChunkIn, TrailerIn, AbortFrom, AbortAll, OpenCount, Shutdown, Wake> v;
};

namespace {

struct Closed {
  std::string stream_id;
  std::string identity;
};
struct OpenedBytes {
  ByteStreamReader reader;
  std::string identity;
};
struct OpenedText {
  TextStreamReader reader;
  std::string identity;
};
using Event = std::variant<OpenedBytes, OpenedText, Closed>;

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

// A reader that was closed, for the stream instance it belonged to.
struct CloseNotice {
  Key key;
  uint64_t serial;
};

}  // namespace

// Close notices of readers, handed to the loop ahead of its next input.
struct CloseNotices {
  void push(CloseNotice n) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(n));
      any.store(true, std::memory_order_release);
    }
    if (auto tx = wake.upgrade()) (void)tx->send(Input{Wake{}});
  }
  std::vector<CloseNotice> take() {
    std::vector<CloseNotice> out;
    if (!any.load(std::memory_order_acquire)) return out;
    std::lock_guard lock(mu);
    out.swap(items);
    any.store(false, std::memory_order_relaxed);
    return out;
  }

  std::mutex mu;
  std::vector<CloseNotice> items;
  std::atomic<bool> any{false};
  mpsc::WeakUnboundedSender<Input> wake;
};

namespace {

// One open stream, owned by the loop.
struct Stream {
  explicit Stream(ReaderFeed f) : feed(std::move(f)) {}
  std::optional<uint64_t> total_length;
  uint64_t next_index = 0;               // uncompressed
  std::optional<uint64_t> last_index;    // compressed
  uint64_t bytes_received = 0;           // after decompression
  std::optional<StreamInflater> inflater;  // compressed streams
  bool is_text = false;
  EncryptionType encryption_type{};
  ReaderFeed feed;
  std::shared_ptr<SharedAttributes> attributes;
  uint64_t serial = 0;
};

using Streams = std::map<Key, Stream, KeyLess>;

StreamError error_of(Kind k) { return StreamError::of(k); }

class Loop {
 public:
  Loop(uint64_t cap, mpsc::Receiver<Input> input, mpsc::UnboundedSender<Event> output,
       std::shared_ptr<CloseNotices> notices)
      : cap_(cap), input_(std::move(input)), output_(std::move(output)), notices_(std::move(notices)) {}

  async::awaitable<void> run() {
    for (;;) {
      take_close_notices();
      std::optional<Input> in;
      if (auto queued = input_.try_recv(); queued.ok()) {
        in.emplace(std::move(*queued));
      } else if (queued.error() == mpsc::TryRecvError::Disconnected) {
        break;
      } else {
        auto received = co_await input_.recv();
        if (!received) break;
        in.emplace(std::move(*received));
      }
      if (std::holds_alternative<Shutdown>(in->v)) break;
      dispatch(std::move(*in));
    }
    abort_all("Data stream connection closed");
  }

 private:
  void dispatch(Input in) {
    std::visit(
        [this](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, HeaderIn>) on_header(std::move(v));
          else if constexpr (std::is_same_v<T, ChunkIn>) on_chunk(std::move(v));
          else if constexpr (std::is_same_v<T, TrailerIn>) on_trailer(std::move(v));
          else if constexpr (std::is_same_v<T, AbortFrom>) abort_from(v.identity);
          else if constexpr (std::is_same_v<T, AbortAll>) abort_all("Data stream connection closed");
          else if constexpr (std::is_same_v<T, OpenCount>) (void)v.reply.send(streams_.size());
        },
        in.v);
  }

  void emit(Event e) { (void)output_.send(std::move(e)); }
  void emit_closed(std::string stream_id, std::string identity) {
    emit(Closed{std::move(stream_id), std::move(identity)});
  }

  size_t open_from(const std::string& sender) const {
    auto it = per_sender_.find(sender);
    return it == per_sender_.end() ? 0 : it->second;
  }

  void on_header(HeaderIn in) {
    proto::Header& h = in.header;
    // Read unsigned: a negative value is as unknown as a large one.
    const uint32_t compression = static_cast<uint32_t>(h.compression);
    if (compression > 1) {
      ZV_WARN(kTarget, "Stream '{}' received with an unrecognized compression type, dropping", h.stream_id);
      return;
    }
    std::optional<Bytes> content = std::exchange(h.inline_content, std::nullopt);
    if (std::holds_alternative<std::monostate>(h.content_header)) {
      ZV_ERROR(kTarget, "Invalid header: {}", error_of(Kind::InvalidHeader).display());
      return;
    }
    if (streams_.find(KeyView{in.sender, h.stream_id}) != streams_.end()) {
      ZV_ERROR(kTarget, "Stream '{}' already open", h.stream_id);
      return;
    }
    if (!content && open_from(in.sender) >= MAX_OPEN_STREAMS_PER_SENDER) {
      ZV_WARN(kTarget, "Stream '{}' dropped: too many open streams from '{}'", h.stream_id, in.sender);
      return;
    }

    auto attributes = std::make_shared<SharedAttributes>(std::move(h.attributes));
    const bool is_text = std::holds_alternative<proto::Header::ContentHeader::TextHeader>(h.content_header);
    ReaderFeed feed = open_reader(h, is_text, in.encryption_type, attributes, in.sender);

    if (h.total_length && *h.total_length > cap_) {
      (void)feed.chunks.send(Err(error_of(Kind::PayloadTooLarge)));
      emit_closed(h.stream_id, in.sender);
      return;
    }
    if (content) {
      single_packet(h, compression == 1, is_text, *content, feed, in.sender);
      return;
    }

    Stream s(std::move(feed));
    s.total_length = h.total_length;
    if (compression == 1) s.inflater.emplace(h.total_length.value_or(cap_), cap_, is_text);
    s.is_text = is_text;
    s.encryption_type = in.encryption_type;
    s.attributes = std::move(attributes);
    s.serial = next_serial_++;
    auto [it, inserted] = streams_.emplace(Key{in.sender, h.stream_id}, std::move(s));
    ++per_sender_[in.sender];
    // The close waiter lives with this stream instance: removing the stream unwatches it.
    it->second.feed.close_token->watch(
        [notices = std::weak_ptr<CloseNotices>(notices_), key = it->first, serial = it->second.serial] {
          if (auto n = notices.lock()) n->push(CloseNotice{key, serial});
        });
  }

  // Builds the reader of a new stream, announces it and returns its feed.
  ReaderFeed open_reader(const proto::Header& h, bool is_text, EncryptionType encryption_type,
                         const std::shared_ptr<SharedAttributes>& attributes, const std::string& sender) {
    if (is_text) {
      const proto::TextHeader& t = std::get<proto::Header::ContentHeader::TextHeader>(h.content_header).value;
      TextStreamInfo info;
      info.id = h.stream_id;
      info.topic = h.topic;
      info.timestamp_ms = h.timestamp;
      info.total_length = h.total_length;
      info.mime_type = h.mime_type;
      info.operation_type = proto::known_or_default(t.operation_type);  // a number naming no case reads as Create
      info.version = t.version;
      if (!t.reply_to_stream_id.empty()) info.reply_to_stream_id = t.reply_to_stream_id;
      info.attached_stream_ids = t.attached_stream_ids;
      info.generated = t.generated;
      info.encryption_type = encryption_type;
      auto [reader, feed] = TextStreamReader::open(std::move(info), attributes);
      emit(OpenedText{std::move(reader), sender});
      return std::move(feed);
    }
    const proto::ByteHeader& b = std::get<proto::Header::ContentHeader::ByteHeader>(h.content_header).value;
    ByteStreamInfo info;
    info.id = h.stream_id;
    info.topic = h.topic;
    info.timestamp_ms = h.timestamp;
    info.total_length = h.total_length;
    info.mime_type = h.mime_type;
    info.name = b.name;
    info.encryption_type = encryption_type;
    auto [reader, feed] = ByteStreamReader::open(std::move(info), attributes);
    emit(OpenedBytes{std::move(reader), sender});
    return std::move(feed);
  }

  // A stream whose whole content came in its header.
  void single_packet(const proto::Header& h, bool compressed, bool is_text, const Bytes& content,
                     ReaderFeed& feed, const std::string& sender) {
    std::vector<Bytes> pieces;
    uint64_t length = 0;
    std::optional<StreamError> error;
    if (compressed) {
      StreamInflater inflater(h.total_length.value_or(cap_), cap_, is_text);
      auto r = inflater.write(content.span(), pieces);
      if (r.ok()) r = inflater.check_end();
      if (!r.ok()) error = std::move(r).error();
      length = inflater.produced();
    } else {
      length = content.size();
      if (length > cap_) error = error_of(Kind::PayloadTooLarge);
      else if (!content.empty()) pieces.push_back(content);
    }
    if (!error && h.total_length) {
      if (length < *h.total_length) error = error_of(Kind::Incomplete);
      else if (length > *h.total_length) error = error_of(Kind::LengthExceeded);
    }
    if (error) {
      (void)feed.chunks.send(Err(std::move(*error)));
      emit_closed(h.stream_id, sender);
      return;
    }
    feed.progress.send(StreamProgress{length, h.total_length});
    if (!pieces.empty()) (void)feed.chunks.send(join_bytes(pieces));
    emit_closed(h.stream_id, sender);
  }

  void on_chunk(ChunkIn in) {
    auto it = streams_.find(KeyView{in.sender, in.stream_id});
    if (it == streams_.end()) return;
    Stream& s = it->second;
    if (in.encryption_type != s.encryption_type) {
      fail(it, StreamError::encryption_mismatch(s.encryption_type, in.encryption_type));
      return;
    }
    const uint64_t index = in.index;
    if (s.inflater) {
      if (s.last_index && index <= *s.last_index) {
        ZV_WARN(kTarget, "Dropping duplicate chunk {} for compressed stream '{}'", index, in.stream_id);
        return;
      }
      if (index != (s.last_index ? *s.last_index + 1 : 0)) {
        fail(it, error_of(Kind::MissedChunk));
        return;
      }
      s.last_index = index;
      const uint64_t before = s.inflater->produced();
      pieces_.clear();
      // The inflater stops at the stream's limit: its announced length, else the cap.
      if (auto r = s.inflater->write(in.content.span(), pieces_); !r.ok()) {
        fail(it, std::move(r).error());
        return;
      }
      s.bytes_received += s.inflater->produced() - before;
      for (Bytes& piece : pieces_) {
        if (!deliver(it, std::move(piece))) return;
      }
    } else {
      if (index < s.next_index) {
        ZV_WARN(kTarget, "Dropping duplicate chunk {} for stream '{}'", index, in.stream_id);
        return;
      }
      if (index > s.next_index) {
        fail(it, error_of(Kind::MissedChunk));
        return;
      }
      s.next_index = index + 1;
      // An empty chunk only moves the index: queueing it would hold memory that
      // no limit counts.
      if (in.content.empty()) return;
      s.bytes_received += in.content.size();
      if (s.bytes_received > cap_) {
        fail(it, error_of(Kind::PayloadTooLarge));
        return;
      }
      if (s.total_length && s.bytes_received > *s.total_length) {
        fail(it, error_of(Kind::LengthExceeded));
        return;
      }
      if (!deliver(it, std::move(in.content))) return;
    }
    s.feed.progress.send(StreamProgress{s.bytes_received, s.total_length});
  }

  // Sends a chunk to the stream's reader; a reader that is gone ends the stream.
  bool deliver(Streams::iterator it, Bytes chunk) {
    if (it->second.feed.chunks.send(ChunkItem(std::move(chunk))).ok()) return true;
    finish(it);
    return false;
  }

  void on_trailer(TrailerIn in) {
    auto it = streams_.find(KeyView{in.sender, in.trailer.stream_id});
    if (it == streams_.end()) return;
    Stream& s = it->second;
    if (in.encryption_type != s.encryption_type) {
      fail(it, StreamError::encryption_mismatch(s.encryption_type, in.encryption_type));
      return;
    }
    s.attributes->merge(in.trailer.attributes);
    if (!in.trailer.reason.empty()) {
      fail(it, StreamError::abnormal_end(std::move(in.trailer.reason)));
      return;
    }
    if (s.total_length && s.bytes_received < *s.total_length) {
      fail(it, error_of(Kind::Incomplete));
      return;
    }
    // A compressed stream must have ended its deflate stream, and a text one
    // must not end inside a character.
    if (s.inflater) {
      if (auto r = s.inflater->check_end(); !r.ok()) {
        fail(it, std::move(r).error());
        return;
      }
    }
    finish(it);
  }

  // Removes the stream; dropping its feed ends the reader after what it was sent.
  void finish(Streams::iterator it) {
    std::string id = it->first.id;
    std::string sender = it->first.sender;
    remove(it);
    emit_closed(std::move(id), std::move(sender));
  }

  void fail(Streams::iterator it, StreamError e) {
    (void)it->second.feed.chunks.send(Err(std::move(e)));
    finish(it);
  }

  void remove(Streams::iterator it) {
    it->second.feed.close_token->unwatch();
    auto count = per_sender_.find(it->first.sender);
    if (count != per_sender_.end() && --count->second == 0) per_sender_.erase(count);
    streams_.erase(it);
  }

  void take_close_notices() {
    for (CloseNotice& n : notices_->take()) {
      auto it = streams_.find(n.key);
      if (it == streams_.end() || it->second.serial != n.serial) continue;
      if (it->second.feed.close_token->fired()) fail(it, error_of(Kind::AlreadyClosed));
    }
  }

  void abort_from(const std::string& identity) {
    const std::string reason =
        fmt::format("Participant {} unexpectedly disconnected in the middle of sending data", identity);
    auto it = streams_.lower_bound(KeyView{identity, {}});
    while (it != streams_.end() && it->first.sender == identity) {
      auto next = std::next(it);
      fail(it, StreamError::abnormal_end(reason));
      it = next;
    }
  }

  void abort_all(const std::string& reason) {
    while (!streams_.empty()) fail(streams_.begin(), StreamError::abnormal_end(reason));
  }

  const uint64_t cap_;
  mpsc::Receiver<Input> input_;
  mpsc::UnboundedSender<Event> output_;
  std::shared_ptr<CloseNotices> notices_;
  Streams streams_;
  std::unordered_map<std::string, size_t> per_sender_;
  uint64_t next_serial_ = 0;
  std::vector<Bytes> pieces_;  // reused by every compressed chunk
};

// The content to keep of a packet of `packet_size` bytes: a slice shares the
// packet's whole buffer, so a slice that is less than half of it is copied out.
// Large chunks, nearly all of their packet, stay slices.
Bytes kept_of(Bytes content, size_t packet_size) {
  if (content.size() >= packet_size - packet_size / 2) return content;
  return Bytes::copy_from(content.span());
}

void warn_failed(const char* method, const char* what) { ZV_WARN(kTarget, "{} failed: {}", method, what); }

// Hands one event to the delegate; a failed call is logged and the next event follows.
void forward_one(IncomingDataStreamManagerDelegate& d, Event e) {
  const char* method = "on_stream_closed";
  try {
    if (auto* o = std::get_if<OpenedBytes>(&e)) {
      method = "on_byte_stream_opened";
      d.on_byte_stream_opened(std::move(o->reader), std::move(o->identity));
    } else if (auto* t = std::get_if<OpenedText>(&e)) {
      method = "on_text_stream_opened";
      d.on_text_stream_opened(std::move(t->reader), std::move(t->identity));
    } else {
      auto& c = std::get<Closed>(e);
      d.on_stream_closed(std::move(c.stream_id), std::move(c.identity));
    }
  } catch (const std::exception& ex) {
    warn_failed(method, ex.what());
  } catch (...) {
    warn_failed(method, "unknown failure");
  }
}

async::awaitable<void> forward(std::shared_ptr<IncomingDataStreamManagerDelegate> delegate,
                               mpsc::Receiver<Event> events, async::CancellationToken token) {
  for (;;) {
    if (token.is_cancelled()) co_return;
    std::optional<Event> e;
    if (auto queued = events.try_recv(); queued.ok()) {
      e.emplace(std::move(*queued));
    } else if (queued.error() == mpsc::TryRecvError::Disconnected) {
      co_return;
    } else {
      auto r = co_await async::select_random(token.cancelled(), events.recv());
      if (r.index() == 0 || !std::get<1>(r)) co_return;
      e.emplace(std::move(*std::get<1>(r)));
    }
    forward_one(*delegate, std::move(*e));
  }
}

async::awaitable<void> watch_shutdown(async::CancellationToken token, mpsc::UnboundedSender<Input> input) {
  co_await token.cancelled();
  (void)input.send(Input{Shutdown{}});
}

}  // namespace
}  // namespace incoming

struct IncomingManager::Shared {
  uint64_t cap;
  async::mpsc::UnboundedSender<incoming::Input> input;
  async::DropGuard cancel_on_release;
};

IncomingManager::IncomingManager(std::shared_ptr<IncomingDataStreamManagerDelegate> delegate,
                                 std::optional<uint64_t> max_payload_byte_length) {
  using namespace incoming;
  const uint64_t cap = max_payload_byte_length.value_or(DEFAULT_MAX_PAYLOAD_BYTE_LENGTH);
  async::CancellationToken token;
  auto [input_tx, input_rx] = mpsc::unbounded_channel<Input>();
  auto [event_tx, event_rx] = mpsc::unbounded_channel<Event>();
  auto notices = std::make_shared<CloseNotices>();
  notices->wake = input_tx.downgrade();

  async::Runtime& rt = async::core_runtime();
  auto loop = std::make_shared<Loop>(cap, std::move(input_rx), std::move(event_tx), std::move(notices));
  async::spawn(rt, [loop]() -> async::awaitable<void> { co_await loop->run(); });
  async::spawn(rt, forward(std::move(delegate), std::move(event_rx), token));
  async::spawn(rt, watch_shutdown(token, input_tx));
  s_ = std::make_shared<Shared>(Shared{cap, std::move(input_tx), token.drop_guard()});
}

void IncomingManager::handle_packet_received(const Bytes& packet, EncryptionType encryption_type) const {
  using namespace incoming;
  auto decoded = proto::decode<proto::DataPacket>(packet);
  if (!decoded.ok()) return;
  proto::DataPacket& p = *decoded;
  using V = proto::DataPacket::Value;
  // Only the content outlives the decoding (an iv, unknown fields and the rest
  // of the packet go with it here).
  if (auto* h = std::get_if<V::Header>(&p.value)) {
    if (h->value.inline_content) h->value.inline_content = kept_of(std::move(*h->value.inline_content), packet.size());
    (void)s_->input.send(Input{HeaderIn{std::move(h->value), std::move(p.participant_identity), encryption_type}});
  } else if (auto* c = std::get_if<V::Chunk>(&p.value)) {
    ChunkIn in{std::move(c->value.stream_id), c->value.chunk_index, kept_of(std::move(c->value.content), packet.size()),
               std::move(p.participant_identity), encryption_type};
    (void)s_->input.send(Input{std::move(in)});
  } else if (auto* t = std::get_if<V::Trailer>(&p.value)) {
    (void)s_->input.send(Input{TrailerIn{std::move(t->value), std::move(p.participant_identity), encryption_type}});
  }
}

void IncomingManager::abort_all_streams() const { (void)s_->input.send(incoming::Input{incoming::AbortAll{}}); }

void IncomingManager::abort_streams_from(std::string identity) const {
  (void)s_->input.send(incoming::Input{incoming::AbortFrom{std::move(identity)}});
}

async::awaitable<uint64_t> IncomingManager::open_stream_count() const {
  auto [tx, rx] = async::oneshot::channel<uint64_t>();
  if (!s_->input.send(incoming::Input{incoming::OpenCount{std::move(tx)}}).ok()) co_return 0;
  auto r = co_await rx.recv();
  co_return r.ok() ? *r : 0;
}

uint64_t IncomingManager::max_payload_byte_length() const { return s_->cap; }

}  // namespace zv::ds
