// Exports of the data streams: the managers, readers, writers and pulled queues
// over the data-stream core. Infos, progress, closed streams and errors cross as
// the core's own types; the options are the boundary's records, mapped onto the
// core options of each operation here.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_stream/incoming/manager.h"
#include "data_stream/outgoing/manager.h"
#include "ffi/modules/data_stream.h"
#include "ffi/modules/delegates.h"
#include "ffi/modules/incoming_delegate.h"
#include "ffi/types_gen.h"

namespace zv::ffi {
namespace {

using ProgressPtr = std::shared_ptr<ds::StreamProgressDelegate>;

// An absent option becomes a null pointer. A present one is moved out of the record, which leaves
// the optional engaged around a null pointer, so this may run only once for each record.
ProgressPtr progress_of(std::optional<ProgressPtr>& p) { return p ? std::move(*p) : nullptr; }

// The fields every core option record shares with the boundary's.
template <class Core, class Options>
Core common_options(Options& o) {
  // Core fields outside the five set here keep the value of the core type's own construction, so
  // each caller adds the ones its operation needs. The five are moved out of the boundary record,
  // and later steps must not read them from there again.
  Core c;
  c.topic = std::move(o.topic);
  c.attributes = std::move(o.attributes);
  c.destination_identities = std::move(o.destination_identities);
  c.id = std::move(o.id);
  c.sender_identity = std::move(o.sender_identity);
  return c;
}

// Adds the text-only fields to the common ones. It reads the same record after common_options has
// moved from it, which works because the two sets of fields do not overlap.
template <class Core>
Core text_options(StreamTextOptions& o) {
  auto c = common_options<Core>(o);
  c.operation_type = o.operation_type;
  c.version = o.version;
  c.reply_to_stream_id = std::move(o.reply_to_stream_id);
  c.attached_stream_ids = std::move(o.attached_stream_ids);
  c.generated = o.generated;
  return c;
}

// The byte counterpart of text_options: only the MIME type and the name come on top of the common
// fields, and they too are still intact after common_options has run.
template <class Core>
Core byte_options(StreamByteOptions& o) {
  auto c = common_options<Core>(o);
  c.mime_type = std::move(o.mime_type);
  c.name = std::move(o.name);
  return c;
}

// The one-shot sends take the length from their payload.
ds::SendTextOptions send_text_options(StreamTextOptions o) {
  // A total_length in the boundary record is not copied: with total_length = 10 and a text of 25
  // bytes, the 10 goes no further than this function.
  auto c = text_options<ds::SendTextOptions>(o);
  c.compress = o.compress;
  c.progress = progress_of(o.progress);
  return c;
}

// Serves both send_bytes and send_file, so a change to this mapping reaches both exports. As with
// text, a total_length given by the host is dropped here.
ds::SendByteOptions send_byte_options(StreamByteOptions o) {
  auto c = byte_options<ds::SendByteOptions>(o);
  c.compress = o.compress;
  c.progress = progress_of(o.progress);
  return c;
}

// Writers never compress and report no progress.
ds::StreamTextOptions stream_text_options(StreamTextOptions o) {
  // A compress flag or progress delegate set by the host is dropped without an error, and
  // total_length is passed on instead. An absent length is passed on as absent.
  auto c = text_options<ds::StreamTextOptions>(o);
  c.total_length = o.total_length;
  return c;
}

// Mirrors stream_text_options for bytes: of the operation's own fields only the length is carried
// over.
ds::StreamByteOptions stream_byte_options(StreamByteOptions o) {
  auto c = byte_options<ds::StreamByteOptions>(o);
  c.total_length = o.total_length;
  return c;
}

// Turns the core's "open a writer" operation into one that yields an exported object. Object is
// the boundary class and Core the writer it is built from, so the same code serves text and bytes.
// An exported object is made only after the operation has succeeded; an error is passed on
// unchanged.
template <class Object, class Core>
async::awaitable<Result<Arc<Object>, ds::StreamError>> wrap_writer(async::awaitable<Result<Core, ds::StreamError>> op) {
  auto r = co_await std::move(op);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return Arc<Object>::make(std::move(*r));
}

// Wraps the readers of one opened stream in exported objects. The two are tested independently,
// and an absent reader stays absent in the result, so the host has to check which one it received.
// The core readers are moved out, which is why the argument is taken by value.
OpenedStream exported(ds::OpenedStream s) {
  OpenedStream o;
  o.identity = std::move(s.identity);
  if (s.byte_reader) o.byte_reader = Arc<ByteStreamReader>::make(std::move(*s.byte_reader));
  if (s.text_reader) o.text_reader = Arc<TextStreamReader>::make(std::move(*s.text_reader));
  return o;
}

}  // namespace

namespace impl {

// ---- outgoing

Arc<OutgoingDataStreamManager> outgoingdatastreammanager_new(
    std::shared_ptr<ds::OutgoingDataStreamManagerDelegate> delegate,
    std::shared_ptr<ds::RemoteParticipantRegistryDelegate> registry) {
  // Both parameters already have the core's interface types, so they are handed over without an
  // adapter, unlike the delegate of the incoming manager below.
  return Arc<OutgoingDataStreamManager>::make(ds::OutgoingManager(std::move(delegate), std::move(registry)));
}

async::awaitable<Result<ds::TextStreamInfo, ds::StreamError>> outgoingdatastreammanager_send_text(
    Arc<OutgoingDataStreamManager> self, std::string text, StreamTextOptions options) {
  // The coroutine owns self, text and options by value, so the manager and the payload outlive the
  // caller's own references until the send has finished. The other awaiting exports in this file
  // rely on the same rule; taking self by reference would break it.
  co_return co_await self->core.send_text(std::move(text), send_text_options(std::move(options)));
}

async::awaitable<Result<ds::ByteStreamInfo, ds::StreamError>> outgoingdatastreammanager_send_bytes(
    Arc<OutgoingDataStreamManager> self, Bytes data, StreamByteOptions options) {
  co_return co_await self->core.send_bytes(std::move(data), send_byte_options(std::move(options)));
}

async::awaitable<Result<ds::ByteStreamInfo, ds::StreamError>> outgoingdatastreammanager_send_file(
    Arc<OutgoingDataStreamManager> self, std::string path, StreamByteOptions options) {
  // The path goes to the core as given, and failures come back through the returned StreamError
  // like those of the other sends.
  co_return co_await self->core.send_file(std::move(path), send_byte_options(std::move(options)));
}

async::awaitable<Result<Arc<TextStreamWriter>, ds::StreamError>> outgoingdatastreammanager_stream_text(
    Arc<OutgoingDataStreamManager> self, StreamTextOptions options) {
  // The manager is held only until the writer has been opened. The returned object carries the
  // core writer alone and takes no reference to the exported manager.
  co_return co_await wrap_writer<TextStreamWriter>(self->core.stream_text(stream_text_options(std::move(options))));
}

async::awaitable<Result<Arc<ByteStreamWriter>, ds::StreamError>> outgoingdatastreammanager_stream_bytes(
    Arc<OutgoingDataStreamManager> self, StreamByteOptions options) {
  co_return co_await wrap_writer<ByteStreamWriter>(self->core.stream_bytes(stream_byte_options(std::move(options))));
}

async::awaitable<Result<Unit, ds::StreamError>> textstreamwriter_write(Arc<TextStreamWriter> self, std::string text) {
  // The core writer is a const member of its exported class, so only its const operations can be
  // called from here. Overlapping calls on one Arc reach the same core writer, and nothing in this
  // layer puts them in order.
  co_return co_await self->core.write(std::move(text));
}

async::awaitable<Result<Unit, ds::StreamError>> textstreamwriter_close(Arc<TextStreamWriter> self,
                                                                      std::optional<std::string> reason,
                                                                      std::map<std::string, std::string> attributes) {
  // The reason is optional here and travels with closing attributes; close_with_reason below
  // requires a reason and takes no attributes.
  co_return co_await self->core.close(std::move(reason), std::move(attributes));
}

async::awaitable<Result<Unit, ds::StreamError>> textstreamwriter_close_with_reason(Arc<TextStreamWriter> self,
                                                                                  std::string reason) {
  co_return co_await self->core.close_with_reason(std::move(reason));
}

async::awaitable<bool> textstreamwriter_is_open(Arc<TextStreamWriter> self) { co_return co_await self->core.is_open(); }

ds::TextStreamInfo textstreamwriter_info(Arc<TextStreamWriter> self) { return self->core.info(); }

async::awaitable<Result<Unit, ds::StreamError>> bytestreamwriter_write(Arc<ByteStreamWriter> self, Bytes data) {
  co_return co_await self->core.write(std::move(data));
}

async::awaitable<Result<Unit, ds::StreamError>> bytestreamwriter_close(Arc<ByteStreamWriter> self,
                                                                      std::optional<std::string> reason,
                                                                      std::map<std::string, std::string> attributes) {
  // Reason and attributes are moved to the core, as in the text writer's close.
  co_return co_await self->core.close(std::move(reason), std::move(attributes));
}

async::awaitable<Result<Unit, ds::StreamError>> bytestreamwriter_close_with_reason(Arc<ByteStreamWriter> self,
                                                                                  std::string reason) {
  co_return co_await self->core.close_with_reason(std::move(reason));
}

async::awaitable<bool> bytestreamwriter_is_open(Arc<ByteStreamWriter> self) { co_return co_await self->core.is_open(); }

ds::ByteStreamInfo bytestreamwriter_info(Arc<ByteStreamWriter> self) { return self->core.info(); }

// ---- incoming

Arc<IncomingDataStreamManager> incomingdatastreammanager_new(
    std::shared_ptr<IncomingDataStreamManagerDelegate> delegate, std::optional<uint64_t> max_payload_byte_length) {
  // The host's delegate deals in exported readers while the core knows only its own, so it is
  // wrapped by incoming_delegate_for first. An absent payload limit is passed on as absent; no
  // default is put in its place here.
  return Arc<IncomingDataStreamManager>::make(
      ds::IncomingManager(incoming_delegate_for(std::move(delegate)), max_payload_byte_length));
}

void incomingdatastreammanager_handle_packet_received(Arc<IncomingDataStreamManager> self, Bytes packet,
                                                      ds::EncryptionType encryption_type) {
  // The call returns nothing, so the host learns no outcome for a single packet from it. The
  // encryption type comes from the caller and is forwarded without being compared with the packet.
  self->core.handle_packet_received(packet, encryption_type);
}

void incomingdatastreammanager_abort_all_streams(Arc<IncomingDataStreamManager> self) {
  self->core.abort_all_streams();
}

void incomingdatastreammanager_abort_streams_from(Arc<IncomingDataStreamManager> self, std::string identity) {
  self->core.abort_streams_from(std::move(identity));
}

async::awaitable<uint64_t> incomingdatastreammanager_open_stream_count(Arc<IncomingDataStreamManager> self) {
  // Unlike the abort calls above, which return directly, the count has to be awaited.
  co_return co_await self->core.open_stream_count();
}

// The reader calls hold the reader for their whole wait; its close is separate.
async::awaitable<Result<std::optional<Bytes>, ds::StreamError>> bytestreamreader_next(Arc<ByteStreamReader> self) {
  // The result has two layers: an error, or a success whose optional may be empty. A host must
  // tell an empty optional from both an error and a chunk of zero bytes.
  co_return co_await self->reader.next();
}

async::awaitable<Result<Bytes, ds::StreamError>> bytestreamreader_read_all(Arc<ByteStreamReader> self) {
  co_return co_await self->reader.read_all();
}

async::awaitable<std::optional<ds::StreamProgress>> bytestreamreader_next_progress(Arc<ByteStreamReader> self) {
  // There is no error layer here: an empty optional is the only sign that no progress value was
  // delivered.
  co_return co_await self->reader.next_progress();
}

ds::ByteStreamInfo bytestreamreader_info(Arc<ByteStreamReader> self) { return self->reader.info(); }

void bytestreamreader_close(Arc<ByteStreamReader> self) { self->reader.close(); }

async::awaitable<Result<std::optional<std::string>, ds::StreamError>> textstreamreader_next(
    Arc<TextStreamReader> self) {
  // Has the same two layers as the byte reader's next, with a string in place of the bytes.
  co_return co_await self->reader.next();
}

async::awaitable<Result<std::string, ds::StreamError>> textstreamreader_read_all(Arc<TextStreamReader> self) {
  co_return co_await self->reader.read_all();
}

async::awaitable<std::optional<ds::StreamProgress>> textstreamreader_next_progress(Arc<TextStreamReader> self) {
  co_return co_await self->reader.next_progress();
}

ds::TextStreamInfo textstreamreader_info(Arc<TextStreamReader> self) { return self->reader.info(); }

void textstreamreader_close(Arc<TextStreamReader> self) { self->reader.close(); }

// ---- polled

async::awaitable<std::optional<OpenedStream>> incomingstreamqueue_next_opened_stream(Arc<IncomingStreamQueue> self) {
  // An empty result from the core is passed on before anything is converted, since exported()
  // needs a real stream to take the readers from.
  auto s = co_await self->core->next_opened_stream();
  if (!s) co_return std::nullopt;
  co_return exported(std::move(*s));
}

async::awaitable<std::optional<ds::ClosedStream>> incomingstreamqueue_next_closed_stream(
    Arc<IncomingStreamQueue> self) {
  // Closed streams have the same type on both sides, so unlike opened ones they need no
  // conversion.
  co_return co_await self->core->next_closed_stream();
}

// Closes the very queue that the manager uses as its delegate, not a copy, so the manager is
// affected as well.
void incomingstreamqueue_close(Arc<IncomingStreamQueue> self) { self->core->close(); }

async::awaitable<std::optional<std::vector<Bytes>>> outgoingpacketqueue_next_packets(Arc<OutgoingPacketQueue> self) {
  // Each result is a whole batch of packets, and an empty optional is different from a batch with
  // no packets.
  co_return co_await self->core->next_packets();
}

void outgoingpacketqueue_close(Arc<OutgoingPacketQueue> self) { self->core->close(); }

// Builds a manager whose events the host pulls instead of receiving callbacks. One queue plays
// both roles: the manager gets it as its delegate, and the host gets it wrapped as
// IncomingStreamQueue.
PolledIncomingDataStreamManager polled_incoming_data_stream_manager(std::optional<uint64_t> max_payload_byte_length) {
  auto queue = std::make_shared<ds::IncomingStreamQueue>();
  // The order of the two initializers matters. A braced list is evaluated from left to right, so
  // the manager copies the shared pointer before the second entry moves it away. Swapped, the
  // manager would be given a null delegate.
  return PolledIncomingDataStreamManager{
      Arc<IncomingDataStreamManager>::make(ds::IncomingManager(queue, max_payload_byte_length)),
      Arc<IncomingStreamQueue>::make(std::move(queue))};
}

// The outgoing counterpart: the queue replaces only the packet delegate. The registry is still an
// object the manager calls directly, so this form is not free of callbacks.
PolledOutgoingDataStreamManager polled_outgoing_data_stream_manager(
    std::shared_ptr<ds::RemoteParticipantRegistryDelegate> registry) {
  auto queue = std::make_shared<ds::OutgoingPacketQueue>();
  // As above, the queue pointer must be copied for the manager before it is moved into the
  // exported queue.
  return PolledOutgoingDataStreamManager{
      Arc<OutgoingDataStreamManager>::make(ds::OutgoingManager(queue, std::move(registry))),
      Arc<OutgoingPacketQueue>::make(std::move(queue))};
}

}  // namespace impl
}  // namespace zv::ffi
