/*
 * Turns payloads and options into data packets and queues them on the channel that the constructor
 * connects to a forwarder task. One-shot byte and text sends meet in send_one_shot, which settles
 * compression first, then chooses between a single packet and header, chunks and trailer, and
 * awaits one request for the whole batch. The stream calls send just a header and wrap the
 * resulting RawStream in a writer, through which the caller supplies the chunks later. The public
 * methods only pass on the shared state and their arguments.
 */
#include "data_stream/outgoing/manager.h"

#include <utility>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "base/deflate.h"
#include "base/utf8.h"
#include "data_stream/common/framing.h"
#include "data_stream/outgoing/capabilities.h"
#include "data_stream/outgoing/infos.h"
#include "data_stream/outgoing/payload.h"

namespace zv::ds {
namespace {

constexpr const char* kOctetStream = "application/octet-stream";
constexpr const char* kTextPlain = "text/plain";

// Fills absent options with the values the header carries: Create, version 0, an empty reply id
// and not generated.
proto::TextHeader text_header(const std::optional<OperationType>& operation_type, const std::optional<int32_t>& version,
                              const std::optional<std::string>& reply_to, const std::vector<std::string>& attached,
                              const std::optional<bool>& generated) {
  proto::TextHeader h;
  h.operation_type = operation_type.value_or(OperationType::Create);
  h.version = version.value_or(0);
  h.reply_to_stream_id = reply_to.value_or(std::string());
  h.attached_stream_ids = attached;
  h.generated = generated.value_or(false);
  return h;
}

// A one-shot send: everything but the payload's kind is in `info` (content
// absent) and the options.
struct OneShot {
  Bytes payload;
  bool text = false;
  bool inline_allowed = true;  // text with attached streams never goes as one packet
  OutgoingStreamInfo info;
  // Borrowed from the options given to one_shot, as are sender_identity and progress; those
  // options must outlive the send.
  const Destinations* destinations = nullptr;
  const std::optional<std::string>* sender_identity = nullptr;
  std::optional<bool> compress;
  StreamProgressDelegate* progress = nullptr;
};

template <class Options>
OneShot one_shot(const Options& options, std::string mime_type) {
  OneShot o;
  o.info = info_from(options, std::move(mime_type));
  o.destinations = &options.destination_identities;
  o.sender_identity = &options.sender_identity;
  o.compress = options.compress;
  o.progress = options.progress.get();
  return o;
}

std::vector<proto::DataPacket> batch(const OutgoingStreamInfo& info, const Bytes& body, bool text,
                                     const Destinations& destinations) {
  // Deflated text is no longer UTF-8, so only uncompressed text is cut by the UTF-8 rules.
  std::vector<Bytes> pieces = cut_payload(body, text && !info.compressed);
  std::vector<proto::DataPacket> packets;
  // Two extra places for header and trailer: three pieces make five packets, with chunk indexes 0,
  // 1 and 2. An empty byte payload yields no piece, so just header and trailer go out.
  packets.reserve(pieces.size() + 2);
  packets.push_back(packet::with_value(stream_header_from_info(info), destinations));
  uint64_t index = 0;
  for (Bytes& piece : pieces) packets.push_back(packet::stream_chunk(info.id, index++, std::move(piece), destinations));
  packets.push_back(packet::stream_trailer(info.id, std::nullopt, std::nullopt, destinations));
  return packets;
}

// Sends the payload in one delivery and returns the info it announced.
async::awaitable<Result<OutgoingStreamInfo, StreamError>> send_one_shot(std::shared_ptr<OutgoingManager::Shared> s,
                                                                        OneShot o) {
  const Destinations& destinations = *o.destinations;
  const RecipientSupport support = recipients_support(*s->registry, destinations);
  OutgoingStreamInfo& info = o.info;
  // The announced length is that of the payload before compression, even when body is replaced by
  // a shorter deflated form below.
  info.total_length = o.payload.size();
  Bytes body = o.payload;
  if (o.compress.value_or(true) && support.deflate_ok) {
    auto deflated = deflate_raw(o.payload.span(), 6);
    // A compressor failure is dropped: the send goes on uncompressed.
    if (deflated.ok() && deflated->size() < o.payload.size()) {
      // Reached only for a strictly smaller result: 100 bytes that deflate to 100 or more go out
      // as they are.
      body = Bytes::from_vector(std::move(*deflated));
      info.compressed = true;
    }
  }

  // If this is still empty after the single-packet attempt, that form was not allowed or did not
  // fit, and the chunked form is built instead.
  std::vector<proto::DataPacket> packets;
  if (support.inline_ok && o.inline_allowed) {
    info.content = body;
    proto::Header header = stream_header_from_info(info);
    if (packet_fits(header, destinations)) packets.push_back(packet::with_value(std::move(header), destinations));
  }
  if (packets.empty()) {
    // The content set for the single-packet attempt must go before the header is measured and
    // sent, or the payload would travel in the header as well as in the chunks.
    info.content.reset();
    if (auto fits = check_header_size(info, destinations); !fits.ok()) co_return Err(std::move(fits.error()));
    packets = batch(info, body, o.text, destinations);
  }
  for (auto& p : packets) stamp_sender(p, *o.sender_identity);

  // One request holds all the packets, so the caller sees one outcome for the whole send. Progress
  // is reported once, as complete, and only after success; an empty payload reports 0 of 0.
  auto sent = co_await request_response_call(s->requests, std::move(packets));
  if (!sent.ok()) co_return Err(std::move(sent.error()));
  report_progress(o.progress, StreamProgress{o.payload.size(), o.payload.size()});
  info.content.reset();
  co_return std::move(info);
}

async::awaitable<Result<ByteStreamInfo, StreamError>> send_bytes_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                     Bytes data, SendByteOptions options) {
  // The options stay in this coroutine's frame until send_one_shot has finished, which keeps the
  // pointers inside the OneShot valid.
  OneShot o = one_shot(options, options.mime_type.value_or(kOctetStream));
  o.payload = std::move(data);
  // A missing name becomes "unknown" in both the header and the returned info; stream_bytes_with
  // announces an empty name instead.
  o.info.name = options.name.value_or("unknown");
  o.info.content_header = proto::ByteHeader{o.info.name};
  auto sent = co_await send_one_shot(std::move(s), std::move(o));
  if (!sent.ok()) co_return Err(std::move(sent.error()));
  co_return byte_info(*sent);
}

async::awaitable<Result<TextStreamInfo, StreamError>> send_text_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                    std::string text, SendTextOptions options) {
  // Cutting uncompressed text into UTF-8 chunks presupposes valid text, so this comes before any
  // packet is built.
  if (auto e = utf8_check(text)) co_return Err(StreamError::utf8(utf8_error_text(*e)));
  proto::TextHeader header = text_header(options.operation_type, options.version, options.reply_to_stream_id,
                                         options.attached_stream_ids, options.generated);
  OneShot o = one_shot(options, kTextPlain);
  o.payload = bytes_of(std::move(text));
  o.text = true;
  // A five-byte text with one attached id is therefore sent as header, chunk and trailer.
  o.inline_allowed = options.attached_stream_ids.empty();
  o.info.content_header = header;
  auto sent = co_await send_one_shot(std::move(s), std::move(o));
  if (!sent.ok()) co_return Err(std::move(sent.error()));
  co_return text_info(*sent, header, options.reply_to_stream_id);
}

async::awaitable<Result<RawStream, StreamError>> open_stream(std::shared_ptr<OutgoingManager::Shared> s,
                                                             const OutgoingStreamInfo& info,
                                                             const Destinations& destinations,
                                                             const std::optional<std::string>& sender_identity) {
  // A header that is too large is refused here, before anything reaches the request channel.
  if (auto fits = check_header_size(info, destinations); !fits.ok()) co_return Err(std::move(fits.error()));
  co_return co_await RawStream::open(info, destinations, sender_identity, s->requests);
}

async::awaitable<Result<TextStreamWriter, StreamError>> stream_text_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                        StreamTextOptions options) {
  proto::TextHeader header = text_header(options.operation_type, options.version, options.reply_to_stream_id,
                                         options.attached_stream_ids, options.generated);
  OutgoingStreamInfo info = info_from(options, kTextPlain);
  info.total_length = options.total_length;
  info.content_header = header;
  auto raw = co_await open_stream(s, info, options.destination_identities, options.sender_identity);
  if (!raw.ok()) co_return Err(std::move(raw.error()));
  // The raw stream has its own copies of the id, destinations and sender identity, so the writer
  // does not depend on the options after this returns.
  co_return TextStreamWriter(std::move(*raw), text_info(info, header, options.reply_to_stream_id));
}

async::awaitable<Result<ByteStreamWriter, StreamError>> stream_bytes_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                         StreamByteOptions options) {
  OutgoingStreamInfo info = info_from(options, options.mime_type.value_or(kOctetStream));
  info.total_length = options.total_length;
  info.name = options.name.value_or(std::string());
  info.content_header = proto::ByteHeader{info.name};
  auto raw = co_await open_stream(s, info, options.destination_identities, options.sender_identity);
  if (!raw.ok()) co_return Err(std::move(raw.error()));
  co_return ByteStreamWriter(std::move(*raw), byte_info(info));
}

}  // namespace

OutgoingManager::OutgoingManager(std::shared_ptr<OutgoingDataStreamManagerDelegate> delegate,
                                 std::shared_ptr<RemoteParticipantRegistryDelegate> registry) {
  auto [tx, rx] = async::mpsc::unbounded_channel<PacketRequest>();
  async::CancellationToken token;
  // The guard sits in Shared, and each send holds a reference to it, so a send under way delays
  // the forwarder's cancellation. A writer holds only the request sender and does not delay it.
  s_ = std::make_shared<Shared>(Shared{std::move(registry), std::move(tx), token.drop_guard()});
  (void)async::spawn(async::core_runtime(), run_forwarder(std::move(delegate), std::move(rx), token.child_token()));
}

// The coroutine gets its own reference to the shared state and owns its arguments, so the
// awaitable may outlive this manager object.
async::awaitable<Result<ByteStreamInfo, StreamError>> OutgoingManager::send_bytes(Bytes data,
                                                                                 SendByteOptions options) const {
  return send_bytes_with(s_, std::move(data), std::move(options));
}

async::awaitable<Result<TextStreamInfo, StreamError>> OutgoingManager::send_text(std::string text,
                                                                                SendTextOptions options) const {
  return send_text_with(s_, std::move(text), std::move(options));
}

async::awaitable<Result<ByteStreamInfo, StreamError>> OutgoingManager::send_file(std::string path,
                                                                                SendByteOptions options) const {
  return send_file_with(s_, std::move(path), std::move(options));
}

async::awaitable<Result<TextStreamWriter, StreamError>> OutgoingManager::stream_text(StreamTextOptions options) const {
  return stream_text_with(s_, std::move(options));
}

async::awaitable<Result<ByteStreamWriter, StreamError>> OutgoingManager::stream_bytes(StreamByteOptions options) const {
  return stream_bytes_with(s_, std::move(options));
}

}  // namespace zv::ds
