/*
 * Turns received packets into reader feeds and an ordered list of delegate events. packet_input
 * sorts a packet into header, chunk or trailer and take passes it on: a header opens a reader and,
 * unless its content came inline, stores a Stream; chunks are checked and delivered to that
 * stream's feed; a trailer ends it. Stored streams leave through finish, which adds their Closed
 * event, and fail sends the error to the reader first. Calls must come one at a time; a reader
 * closed on another thread comes back as a later reader_closed call, matched by serial.
 */
#include "data_stream/incoming/assembly.h"

#include <utility>

#include "base/log.h"

namespace zv::ds::incoming {
namespace {

constexpr const char* kTarget = "zorvane_data_stream::incoming::manager";

using Kind = StreamError::Kind;

StreamError error_of(Kind k) { return StreamError::of(k); }

// The content to keep of a packet of `packet_size` bytes: a slice shares the
// packet's whole buffer, so a slice that is less than half of it is copied out.
// Large chunks, nearly all of their packet, stay slices.
Bytes kept_of(Bytes content, size_t packet_size) {
  // Half is rounded up: in a packet of 101 bytes, content of 51 stays a slice and content of 50 is
  // copied.
  if (content.size() >= packet_size - packet_size / 2) return content;
  return Bytes::copy_from(content.span());
}

}  // namespace

std::optional<PacketInput> packet_input(const Bytes& packet, EncryptionType encryption_type) {
  auto decoded = proto::decode<proto::DataPacket>(packet);
  if (!decoded.ok()) return std::nullopt;
  proto::DataPacket& p = *decoded;
  using V = proto::DataPacket::Value;
  if (auto* h = std::get_if<V::Header>(&p.value)) {
    if (h->value.inline_content) h->value.inline_content = kept_of(std::move(*h->value.inline_content), packet.size());
    return HeaderIn{std::move(h->value), std::move(p.participant_identity), encryption_type};
  }
  if (auto* c = std::get_if<V::Chunk>(&p.value)) {
    return ChunkIn{std::move(c->value.stream_id), c->value.chunk_index,
                   kept_of(std::move(c->value.content), packet.size()), std::move(p.participant_identity),
                   encryption_type};
  }
  if (auto* t = std::get_if<V::Trailer>(&p.value)) {
    return TrailerIn{std::move(t->value), std::move(p.participant_identity), encryption_type};
  }
  return std::nullopt;
}

StreamAssembly::StreamAssembly(uint64_t cap, std::function<void(ReaderClosed)> on_reader_closed)
    : cap_(cap), on_reader_closed_(std::move(on_reader_closed)) {}

StreamAssembly::~StreamAssembly() {
  // A reader closed later finds no watch.
  for (auto& [key, s] : streams_) s.feed.close_token->unwatch();
}

Events StreamAssembly::take(PacketInput in) {
  return std::visit(
      [this](auto& v) -> Events {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HeaderIn>) return header(std::move(v));
        else if constexpr (std::is_same_v<T, ChunkIn>) return chunk(std::move(v));
        else return trailer(std::move(v));
      },
      in);
}

// A missing entry means zero, because remove erases a sender's counter when its last stream goes.
size_t StreamAssembly::open_from(const std::string& sender) const {
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second;
}

Events StreamAssembly::header(HeaderIn in) {
  Events out;
  proto::Header& h = in.header;
  // Read unsigned: a negative value is as unknown as a large one.
  const uint32_t compression = static_cast<uint32_t>(h.compression);
  // Only 0 (plain) and 1 (raw deflate) pass; -1 reads as 4294967295 and is dropped before a reader
  // exists.
  if (compression > 1) {
    ZV_WARN(kTarget, "Stream '{}' received with an unrecognized compression type, dropping", h.stream_id);
    return out;
  }
  // Presence, not size, selects the single-packet path: inline content of zero bytes still makes a
  // complete stream that is never stored.
  std::optional<Bytes> content = std::exchange(h.inline_content, std::nullopt);
  if (std::holds_alternative<std::monostate>(h.content_header)) {
    ZV_ERROR(kTarget, "Invalid header: {}", error_of(Kind::InvalidHeader).display());
    return out;
  }
  // The stream already open keeps running untouched. The same id from another sender is a
  // different key and is accepted.
  if (streams_.find(KeyView{in.sender, h.stream_id}) != streams_.end()) {
    ZV_ERROR(kTarget, "Stream '{}' already open", h.stream_id);
    return out;
  }
  // A sender with 999 open streams may open one more; at 1000 the header is dropped. Inline
  // content skips the test since it takes no place in the map.
  if (!content && open_from(in.sender) >= MAX_OPEN_STREAMS_PER_SENDER) {
    ZV_WARN(kTarget, "Stream '{}' dropped: too many open streams from '{}'", h.stream_id, in.sender);
    return out;
  }

  auto attributes = std::make_shared<SharedAttributes>(std::move(h.attributes));
  const bool is_text = std::holds_alternative<proto::Header::ContentHeader::TextHeader>(h.content_header);
  ReaderFeed feed = open_reader(h, is_text, in.encryption_type, attributes, in.sender, out);

  // The open event is already in the list, so the delegate sees an open and then a close, and the
  // reader learns the reason from its feed.
  if (h.total_length && *h.total_length > cap_) {
    (void)feed.chunks.send(Err(error_of(Kind::PayloadTooLarge)));
    out.push_back(Closed{h.stream_id, in.sender});
    return out;
  }
  if (content) {
    single_packet(h, compression == 1, is_text, *content, feed, in.sender, out);
    return out;
  }

  Stream s(std::move(feed));
  s.total_length = h.total_length;
  // The announced length was checked against the cap above, so the limit never exceeds it. With
  // length 500 and cap 1000, byte 501 already fails the stream.
  if (compression == 1) s.inflater.emplace(h.total_length.value_or(cap_), cap_, is_text);
  s.is_text = is_text;
  s.encryption_type = in.encryption_type;
  s.attributes = std::move(attributes);
  s.serial = next_serial_++;
  auto [it, inserted] = streams_.emplace(Key{in.sender, h.stream_id}, std::move(s));
  // Paired with the decrement in remove; single-packet and refused streams return before this
  // point and must not be counted.
  ++per_sender_[in.sender];
  // The watch lives with this stream instance: removing the stream drops it.
  it->second.feed.close_token->watch(
      [notify = on_reader_closed_, closed = ReaderClosed{it->first.sender, it->first.id, it->second.serial}] {
        // The callback carries its own copies of the names and serial, so it touches neither the
        // map nor the stream from the closing thread.
        notify(closed);
      });
  return out;
}

namespace {

// The fields a text and a byte stream's info take alike from its header.
template <class Info>
Info header_fields(const proto::Header& h, EncryptionType encryption_type) {
  // Attributes are not filled in here: open_reader hands the shared map to the reader separately,
  // the same map a trailer later merges into.
  Info info;
  info.id = h.stream_id;
  info.topic = h.topic;
  info.timestamp_ms = h.timestamp;
  info.total_length = h.total_length;
  info.mime_type = h.mime_type;
  info.encryption_type = encryption_type;
  return info;
}

}  // namespace

// Builds the reader of a new stream, announces it and returns its feed.
ReaderFeed StreamAssembly::open_reader(const proto::Header& h, bool is_text, EncryptionType encryption_type,
                                       const std::shared_ptr<SharedAttributes>& attributes, const std::string& sender,
                                       Events& out) {
  // is_text must agree with the case the header holds, since std::get throws on a mismatch;
  // header() has already refused a header with no case.
  if (is_text) {
    const proto::TextHeader& t = std::get<proto::Header::ContentHeader::TextHeader>(h.content_header).value;
    auto info = header_fields<TextStreamInfo>(h, encryption_type);
    info.operation_type = proto::known_or_default(t.operation_type);  // a number naming no case reads as Create
    info.version = t.version;
    if (!t.reply_to_stream_id.empty()) info.reply_to_stream_id = t.reply_to_stream_id;
    info.attached_stream_ids = t.attached_stream_ids;
    info.generated = t.generated;
    auto [reader, feed] = TextStreamReader::open(std::move(info), attributes);
    out.push_back(OpenedText{std::move(reader), sender});
    // The move is needed because a structured binding is not moved implicitly on return.
    return std::move(feed);
  }
  const proto::ByteHeader& b = std::get<proto::Header::ContentHeader::ByteHeader>(h.content_header).value;
  auto info = header_fields<ByteStreamInfo>(h, encryption_type);
  info.name = b.name;
  auto [reader, feed] = ByteStreamReader::open(std::move(info), attributes);
  out.push_back(OpenedBytes{std::move(reader), sender});
  return std::move(feed);
}

// A stream whose whole content came in its header.
void StreamAssembly::single_packet(const proto::Header& h, bool compressed, bool is_text, const Bytes& content,
                                   ReaderFeed& feed, const std::string& sender, Events& out) {
  std::vector<Bytes> pieces;
  uint64_t length = 0;
  std::optional<StreamError> error;
  if (compressed) {
    StreamInflater inflater(h.total_length.value_or(cap_), cap_, is_text);
    auto r = inflater.write(content.span(), pieces);
    // The whole deflate stream must lie in this one packet, so its end is checked at once instead
    // of at a trailer.
    if (r.ok()) r = inflater.check_end();
    if (!r.ok()) error = std::move(r).error();
    length = inflater.produced();
  } else {
    length = content.size();
    if (length > cap_) error = error_of(Kind::PayloadTooLarge);
    else if (!content.empty()) pieces.push_back(content);
  }
  // With an announced length of 10, 9 bytes give Incomplete and 11 give LengthExceeded. Compressed
  // content that runs over has already failed in the inflater.
  if (!error && h.total_length) {
    if (length < *h.total_length) error = error_of(Kind::Incomplete);
    else if (length > *h.total_length) error = error_of(Kind::LengthExceeded);
  }
  // Errors are settled before anything is sent, so the reader gets either the full content or just
  // the error, never a part of it.
  if (error) {
    (void)feed.chunks.send(Err(std::move(*error)));
    out.push_back(Closed{h.stream_id, sender});
    return;
  }
  feed.progress.send(StreamProgress{length, h.total_length});
  // The pieces are joined so the reader receives one item; empty content sends none. The reader
  // ends when header() returns and drops the feed.
  if (!pieces.empty()) (void)feed.chunks.send(join_bytes(pieces));
  out.push_back(Closed{h.stream_id, sender});
}

Events StreamAssembly::chunk(ChunkIn in) {
  Events out;
  auto it = streams_.find(KeyView{in.sender, in.stream_id});
  // Chunks that arrive after a stream has failed or finished end up here and are ignored without
  // an event.
  if (it == streams_.end()) return out;
  Stream& s = it->second;
  if (in.encryption_type != s.encryption_type) {
    fail(it, StreamError::encryption_mismatch(s.encryption_type, in.encryption_type), out);
    return out;
  }
  const uint64_t index = in.index;
  if (s.inflater) {
    if (s.last_index && index <= *s.last_index) {
      ZV_WARN(kTarget, "Dropping duplicate chunk {} for compressed stream '{}'", index, in.stream_id);
      return out;
    }
    // The first chunk must be 0. After index 4, a repeat of 4 or lower is dropped above, 5 is
    // accepted and 6 fails with MissedChunk, as inflating needs the input without gaps.
    if (index != (s.last_index ? *s.last_index + 1 : 0)) {
      fail(it, error_of(Kind::MissedChunk), out);
      return out;
    }
    s.last_index = index;
    // The counter in the inflater is cumulative, so the difference is what this chunk added,
    // including bytes of a cut-off character still held back.
    const uint64_t before = s.inflater->produced();
    pieces_.clear();
    // The inflater stops at the stream's limit: its announced length, else the cap.
    if (auto r = s.inflater->write(in.content.span(), pieces_); !r.ok()) {
      fail(it, std::move(r).error(), out);
      return out;
    }
    s.bytes_received += s.inflater->produced() - before;
    for (Bytes& piece : pieces_) {
      // A failed delivery has erased the stream, so s and it are dangling and must not be used
      // again.
      if (!deliver(it, std::move(piece), out)) return out;
    }
  } else {
    if (index < s.next_index) {
      ZV_WARN(kTarget, "Dropping duplicate chunk {} for stream '{}'", index, in.stream_id);
      return out;
    }
    if (index > s.next_index) {
      fail(it, error_of(Kind::MissedChunk), out);
      return out;
    }
    s.next_index = index + 1;
    // An empty chunk only moves the index: queueing it would hold memory that
    // no limit counts.
    if (in.content.empty()) return out;
    s.bytes_received += in.content.size();
    // The cap is tested before the announced length: with length 10 and cap 100, a total of 11
    // gives LengthExceeded but 101 gives PayloadTooLarge.
    if (s.bytes_received > cap_) {
      fail(it, error_of(Kind::PayloadTooLarge), out);
      return out;
    }
    if (s.total_length && s.bytes_received > *s.total_length) {
      fail(it, error_of(Kind::LengthExceeded), out);
      return out;
    }
    if (!deliver(it, std::move(in.content), out)) return out;
  }
  s.feed.progress.send(StreamProgress{s.bytes_received, s.total_length});
  return out;
}

// Sends a chunk to the stream's reader; a reader that is gone ends the stream.
bool StreamAssembly::deliver(Streams::iterator it, Bytes chunk, Events& out) {
  if (it->second.feed.chunks.send(ChunkItem(std::move(chunk))).ok()) return true;
  finish(it, out);
  return false;
}

Events StreamAssembly::trailer(TrailerIn in) {
  Events out;
  auto it = streams_.find(KeyView{in.sender, in.trailer.stream_id});
  if (it == streams_.end()) return out;
  Stream& s = it->second;
  if (in.encryption_type != s.encryption_type) {
    fail(it, StreamError::encryption_mismatch(s.encryption_type, in.encryption_type), out);
    return out;
  }
  // Merged before the remaining checks and before the feed is dropped, so the trailer's attributes
  // are in the shared map even when the stream then fails.
  s.attributes->merge(in.trailer.attributes);
  if (!in.trailer.reason.empty()) {
    fail(it, StreamError::abnormal_end(std::move(in.trailer.reason)), out);
    return out;
  }
  // Only a shortfall is tested; an excess has already failed the stream while its chunks came in.
  if (s.total_length && s.bytes_received < *s.total_length) {
    fail(it, error_of(Kind::Incomplete), out);
    return out;
  }
  // A compressed stream must have ended its deflate stream, and a text one
  // must not end inside a character.
  if (s.inflater) {
    if (auto r = s.inflater->check_end(); !r.ok()) {
      fail(it, std::move(r).error(), out);
      return out;
    }
  }
  finish(it, out);
  return out;
}

// Removes the stream; dropping its feed ends the reader after what it was sent.
void StreamAssembly::finish(Streams::iterator it, Events& out) {
  // The names are copied first because remove destroys the key they live in.
  Closed closed{it->first.id, it->first.sender};
  remove(it);
  out.push_back(std::move(closed));
}

// The send may find the reader gone, which is fine since the stream ends anyway. The iterator is
// invalid afterwards.
void StreamAssembly::fail(Streams::iterator it, StreamError e, Events& out) {
  (void)it->second.feed.chunks.send(Err(std::move(e)));
  finish(it, out);
}

void StreamAssembly::remove(Streams::iterator it) {
  it->second.feed.close_token->unwatch();
  // The counter is settled before the erase, because the sender's name is read from the key being
  // erased.
  auto count = per_sender_.find(it->first.sender);
  if (count != per_sender_.end() && --count->second == 0) per_sender_.erase(count);
  streams_.erase(it);
}

Events StreamAssembly::reader_closed(const ReaderClosed& in) {
  Events out;
  auto it = streams_.find(KeyView{in.sender, in.stream_id});
  // The notice may arrive late: if serial 3 ended and its id was reopened as serial 7, a notice
  // for 3 must not end the new stream.
  if (it != streams_.end() && it->second.serial == in.serial && it->second.feed.close_token->fired())
    fail(it, error_of(Kind::AlreadyClosed), out);
  return out;
}

Events StreamAssembly::abort_from(const std::string& identity) {
  Events out;
  const std::string reason =
      fmt::format("Participant {} unexpectedly disconnected in the middle of sending data", identity);
  // Keys sort by sender first and an empty id sorts lowest, so this finds the sender's first
  // stream and the rest follow directly.
  auto it = streams_.lower_bound(KeyView{identity, {}});
  while (it != streams_.end() && it->first.sender == identity) {
    // Taken before fail erases the current entry; erasing from a map leaves iterators to other
    // entries valid.
    auto next = std::next(it);
    fail(it, StreamError::abnormal_end(reason), out);
    it = next;
  }
  return out;
}

// Each pass erases the first stream, so the loop runs until the map is empty, and each error gets
// its own copy of the reason.
Events StreamAssembly::abort_all(std::string_view reason) {
  Events out;
  while (!streams_.empty()) fail(streams_.begin(), StreamError::abnormal_end(std::string(reason)), out);
  return out;
}

}  // namespace zv::ds::incoming
