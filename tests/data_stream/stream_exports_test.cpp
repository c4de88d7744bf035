// Data streams through the C interface: a host sends through one manager, moves
// the packets to another (pushed through its delegate or pulled from the queue)
// and reads them back.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_stream/stream_host.h"
#include "testing/live_heap.h"
#include "zorvane_ffi.h"

namespace zv::test::streams {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using DP = zv::proto::DataPacket;

// DataStreamError case indices.
constexpr int32_t kAlreadyClosed = 1, kAbnormalEnd = 2, kUtf8 = 3, kSendFailed = 8, kIo = 9, kMismatch = 11;
// ClientCapability case indices.
constexpr int32_t kCapTrailer = 2, kCapDeflate = 3;
// EncryptionType case indices.
constexpr int32_t kNone = 1, kGcm = 2;

// Text made of counted numbers, cut to exactly n bytes: for n = 5 the loop builds "0 1 2 " and the
// resize leaves "0 1 2". Since the content changes along its length, a lost, repeated or swapped
// chunk shows up in a comparison.
std::string counting_text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ' ';
  s.resize(n);
  return s;
}

ByteList bytes_of(const std::string& s) { return ByteList(s.begin(), s.end()); }

// The result points into p, so p must outlive it. It is null for chunks and trailers.
const zv::proto::Header* header_of(const DP& p) {
  auto* h = std::get_if<DP::Value::Header>(&p.value);
  return h ? &h->value : nullptr;
}

// ---- framings ---------------------------------------------------------------------

struct FramingCase {
  const char* name;
  // Protocol and capabilities are what the registry reports for the recipients; together they
  // decide the framing and the compression.
  int32_t protocol;
  std::vector<int32_t> caps;
  std::string payload;
  bool text;
  bool attached;     // a text send with attached stream ids
  size_t packets;    // in the one delivery
  // Compared with the header's compression field, not with the size of what was sent.
  bool compressed;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ArrivesWholeWithTheExpectedPackets) {
  const FramingCase& c = GetParam();
  PushLoop loop(c.protocol, c.caps);
  Outcome sent;
  if (c.text) {
    TextOptions o;
    // Attached ids alone rule out the single packet, whatever the protocol and however short the
    // text.
    if (c.attached) o.attached = {"other"};
    sent = send_text(loop.outgoing, c.payload, o).get();
  } else {
    sent = send_bytes(loop.outgoing, bytes_of(c.payload), ByteOptions{}).get();
  }
  ASSERT_EQ(sent.code, 0) << stream_failure(sent.buffer).index;

  auto batch = loop.first_batch();
  ASSERT_EQ(batch.size(), c.packets);
  const auto* h = header_of(batch.front());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->compression == zv::proto::Header_Compression::RawDeflate, c.compressed);
  // Content travels inside the header exactly when the delivery is one packet; otherwise it is in
  // the chunks.
  EXPECT_EQ(h->inline_content.has_value(), c.packets == 1);
  // The raw payload size, also for the deflated case: 5000 for the run of 'a'.
  EXPECT_EQ(h->total_length, c.payload.size());
  for (const auto& p : batch) EXPECT_EQ(p.participant_identity, "alice");

  Opened opened = loop.receiver->wait_opened(1);
  EXPECT_EQ(opened.text, c.text);
  EXPECT_EQ(opened.identity, "alice");
  EXPECT_EQ(read_all_value(read_all(opened.reader, c.text).get(), c.text), c.payload);
  // Each reader handle passed to the receiver belongs to the test, which has to free it itself.
  free_reader(opened.reader, c.text);
  EXPECT_EQ(loop.receiver->wait_closed(1).second, "alice");
}

// A batch is a header, one chunk per 15000 bytes and a trailer: 40000 bytes make 3 + 2 = 5
// packets, "short" makes 1 + 2 = 3, and an empty payload 0 + 2 = 2. The old client stays
// uncompressed although it lists deflate, because the capability counts only together with a newer
// protocol.
INSTANTIATE_TEST_SUITE_P(
    Sends, Framing,
    ::testing::Values(
        FramingCase{"single_raw", 2, {kCapTrailer}, "hello", false, false, 1, false},
        FramingCase{"single_deflate", 2, {kCapDeflate}, std::string(5000, 'a'), true, false, 1, true},
        FramingCase{"batch_old_client", 1, {kCapDeflate}, counting_text(40000), false, false, 5, false},
        FramingCase{"batch_attached_text", 2, {}, "short", true, true, 3, false},
        FramingCase{"empty_batch", 0, {}, "", false, false, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A deflated batch: its packet count depends on the deflater.
TEST(FramingDeflate, BatchChunksCarryTheDeflatedBytes) {
  PushLoop loop(2, {kCapDeflate});
  const std::string payload = counting_text(300000);
  ASSERT_EQ(send_bytes(loop.outgoing, bytes_of(payload), ByteOptions{}).get().code, 0);
  auto batch = loop.first_batch();
  // More than three packets means at least two chunks, so the deflated stream really crosses a
  // chunk border and has to be put together again before it inflates.
  ASSERT_GT(batch.size(), 3u);
  // Sent raw, the payload would need 300000 / 15000 = 20 chunks, or 22 packets with header and
  // trailer.
  EXPECT_LT(batch.size(), 2 + payload.size() / 15000);  // fewer chunks than raw
  Opened opened = loop.receiver->wait_opened(1);
  EXPECT_EQ(read_all_value(read_all(opened.reader, false).get(), false), payload);
  free_reader(opened.reader, false);
}

// ---- options and infos ------------------------------------------------------------

TEST(Options, TextFieldsReachTheReaderAndTotalLengthIsTheText) {
  PushLoop loop(1, {});
  TextOptions o;
  o.topic = "t";
  o.attributes = {{"a", "1"}};
  o.id = "stream-1";
  o.operation_type = 4;  // Reaction
  o.version = 7;
  o.reply_to = "s0";
  o.attached = {"x", "y"};
  o.generated = true;
  o.total_length = 999;  // ignored by send_text
  Outcome sent = send_text(loop.outgoing, "héllo", o).get();
  ASSERT_EQ(sent.code, 0);
  TextInfo mine = text_info(sent.buffer);
  // Lengths count UTF-8 bytes, not characters: the accented letter takes two, so five characters
  // give 6.
  EXPECT_EQ(mine.total_length, 6u);

  Opened opened = loop.receiver->wait_opened(1);
  // Read from the receiving side, so every field checked below has been through the encoded
  // header.
  TextInfo got = text_info(reader_info(opened.reader, true));
  EXPECT_EQ(got.id, "stream-1");
  EXPECT_EQ(got.topic, "t");
  EXPECT_EQ(got.attributes, (Attributes{{"a", "1"}}));
  EXPECT_EQ(got.mime_type, "text/plain");
  EXPECT_EQ(got.operation_type, 4);
  EXPECT_EQ(got.version, 7);
  EXPECT_EQ(got.reply_to, "s0");
  EXPECT_THAT(got.attached, ElementsAre("x", "y"));
  EXPECT_TRUE(got.generated);
  EXPECT_EQ(got.total_length, 6u);
  EXPECT_EQ(got.encryption_type, kNone);
  // The receiver shows the sender's timestamp from the header, not the time of arrival.
  EXPECT_EQ(got.timestamp_ms, mine.timestamp_ms);
  free_reader(opened.reader, true);
}

TEST(Options, ByteDefaultsAndIgnoredTotalLength) {
  PushLoop loop;
  ByteOptions o;
  o.total_length = 1;  // ignored: the payload's length counts
  o.destinations = {"bob"};
  Outcome sent = send_bytes(loop.outgoing, ByteList(300, 7), o).get();
  ASSERT_EQ(sent.code, 0);
  ByteInfo mine = byte_info(sent.buffer);
  EXPECT_EQ(mine.total_length, 300u);
  EXPECT_EQ(mine.name, "unknown");
  EXPECT_EQ(mine.mime_type, "application/octet-stream");
  EXPECT_EQ(mine.id.size(), 36u);
  // The destinations are only carried on the packet. The loop hands it to its one receiver
  // regardless.
  EXPECT_EQ(loop.first_batch().front().destination_identities, std::vector<std::string>{"bob"});
  Opened opened = loop.receiver->wait_opened(1);
  ByteInfo got = byte_info(reader_info(opened.reader, false));
  EXPECT_EQ(got.id, mine.id);
  EXPECT_EQ(got.name, "unknown");
  free_reader(opened.reader, false);
}

TEST(Options, OutOfRangeEnumerationsFailTheCall) {
  PushLoop loop;
  TextOptions o;
  // Reaction is 4, and 5 is one past the accepted values.
  o.operation_type = 5;
  Outcome bad = send_text(loop.outgoing, "x", o).get();
  // Code 1 marks a declared stream error whose buffer stream_failure can read. Code 2 marks a call
  // that failed outside those errors, and its buffer holds a plain message.
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(std::string(bad.buffer.begin(), bad.buffer.end()),
              ::testing::HasSubstr("Invalid OperationType enum value: 5"));

  host::Status st;
  // The exported function is called directly so that the status and its message can be examined.
  // It gets a clone of the handle, and loop.incoming stays with the loop.
  zorvane_ffi_fn_method_incomingdatastreammanager_handle_packet_received(
      zorvane_ffi_fn_clone_incomingdatastreammanager(loop.incoming, &st), host::to_buffer(Enc().bytes(ByteList{})),
      host::to_buffer(Enc().i32(4)), &st);
  EXPECT_EQ(st.code(), 2);
  // The message names the argument that failed to convert, then gives the cause on a second line.
  EXPECT_EQ(st.message(), "Failed to convert arg 'encryption_type':\nInvalid EncryptionType enum value: 4");
}

// ---- writers, trailers, progress ---------------------------------------------------

TEST(Writers, ByteStreamInPiecesWithTrailerAttributes) {
  PushLoop loop;
  ByteOptions o;
  o.name = "log.txt";
  o.compress = true;  // writers never compress
  auto progress = Progress::make();
  o.progress = progress.get();  // and report no progress
  Outcome opened_writer = stream_bytes(loop.outgoing, o).get();
  ASSERT_EQ(opened_writer.code, 0);
  const uint64_t w = opened_writer.value;
  progress->wait_freed();  // dropped with the options

  // The receiver hears of the stream before anything is written, because opening a writer already
  // delivers the header.
  Opened opened = loop.receiver->wait_opened(1);
  EXPECT_EQ(byte_info(reader_info(opened.reader, false)).name, "log.txt");
  // The first part is longer than one chunk, so a single write has to be split and joined again by
  // the reader.
  const std::string part1 = counting_text(20000), part2 = "tail";
  EXPECT_EQ(write_bytes(w, bytes_of(part1)).code, 0);
  EXPECT_EQ(write_bytes(w, bytes_of(part2)).code, 0);
  EXPECT_TRUE(writer_open(w, false));
  // Attributes given at close travel in the trailer, so the reader's info must not show them yet.
  EXPECT_TRUE(byte_info(reader_info(opened.reader, false)).attributes.empty());

  EXPECT_EQ(close_writer(w, false, std::nullopt, {{"k", "v"}}).code, 0);
  EXPECT_FALSE(writer_open(w, false));
  EXPECT_EQ(read_all_value(read_all(opened.reader, false).get(), false), part1 + part2);
  // Once the trailer has been taken, its attributes appear in the info of the same reader.
  EXPECT_EQ(byte_info(reader_info(opened.reader, false)).attributes, (Attributes{{"k", "v"}}));
  // Every write after the close fails, not just the first. This one checks the code, the next one
  // the error case.
  EXPECT_EQ(write_bytes(w, bytes_of("late")).code, 1);
  EXPECT_EQ(stream_failure(write_bytes(w, bytes_of("late")).buffer).index, kAlreadyClosed);
  EXPECT_TRUE(progress->seen().empty());
  for (const auto& batch : loop.sink->batches()) {
    for (const auto& p : batch) {
      // Keeps the decoded packet alive while h points into it.
      const DP packet = decode_packet(p);
      if (const auto* h = header_of(packet)) {
        EXPECT_EQ(h->compression, zv::proto::Header_Compression::None);
      }
    }
  }
  free_writer(w, false);
  free_reader(opened.reader, false);
}

TEST(Writers, CloseWithReasonEndsTheReaderWithThatReasonAlone) {
  PushLoop loop;
  Outcome opened_writer = stream_text(loop.outgoing, TextOptions{}).get();
  ASSERT_EQ(opened_writer.code, 0);
  const uint64_t w = opened_writer.value;
  EXPECT_EQ(write_text(w, "partial").code, 0);
  // Takes the exported function directly because the helper close_writer is used for closing
  // without a reason.
  auto close = zorvane_ffi_fn_method_textstreamwriter_close_with_reason;
  host::Status st;
  Outcome closed =
      host::drive_void(close(zorvane_ffi_fn_clone_textstreamwriter(w, &st), host::to_buffer("sender gave up"))).get();
  EXPECT_EQ(closed.code, 0);

  Opened opened = loop.receiver->wait_opened(1);
  // The text written before the close is not returned: a stream that ends with a reason fails the
  // whole read.
  Outcome r = read_all(opened.reader, true).get();
  ASSERT_EQ(r.code, 1);
  StreamFailure f = stream_failure(r.buffer);
  EXPECT_EQ(f.index, kAbnormalEnd);
  // The field holds just the sender's reason, with no message text added around it.
  EXPECT_EQ(f.reason, "sender gave up");
  free_writer(w, true);
  free_reader(opened.reader, true);
}

TEST(Progress, ReportedWhileSendingAndAFailingDelegateIsIgnored) {
  for (bool failing : {false, true}) {
    // With protocol 1 the 40000 bytes go out as a batch of several chunks instead of one packet.
    PushLoop loop(1, {});
    auto progress = Progress::make(failing);
    ByteOptions o;
    o.progress = progress.get();
    Outcome sent = send_bytes(loop.outgoing, ByteList(40000, 1), o).get();
    EXPECT_EQ(sent.code, 0) << "failing=" << failing;
    auto seen = progress->seen();
    ASSERT_FALSE(seen.empty());
    // Only the last report is fixed: everything sent, with the total known. How many came before
    // it is left open.
    EXPECT_THAT(seen.back(), Pair(40000u, std::optional<uint64_t>(40000)));
    progress->wait_freed();
    // The delegate is released exactly once, also when its calls fail.
    EXPECT_EQ(progress->frees(), 1);

    Opened opened = loop.receiver->wait_opened(1);
    ASSERT_EQ(read_all(opened.reader, false).get().code, 0);
    // The first request for progress is answered with the current state, so asking after the whole
    // stream was read gives the full count.
    EXPECT_EQ(next_progress(opened.reader, false), Progressed(std::make_pair(40000u, std::optional<uint64_t>(40000))));
    free_reader(opened.reader, false);
  }
}

// ---- host failures ----------------------------------------------------------------

struct DeliveryCase {
  const char* name;
  // The status, the reason and a flag for an error buffer that cannot be read, as the host returns
  // them for one delivery.
  Delivery how;
};

class FailedDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(FailedDelivery, FailsTheSendAndClosesTheWriter) {
  PushLoop loop;
  // A queued outcome is used up by one delivery, which is why the writer opened below succeeds
  // without a reset.
  loop.sink->queue(GetParam().how);
  Outcome sent = send_bytes(loop.outgoing, ByteList(10, 1), ByteOptions{}).get();
  ASSERT_EQ(sent.code, 1);
  EXPECT_EQ(stream_failure(sent.buffer).index, kSendFailed);

  Outcome opened_writer = stream_bytes(loop.outgoing, ByteOptions{}).get();
  ASSERT_EQ(opened_writer.code, 0);
  const uint64_t w = opened_writer.value;
  // Queued only after the writer is open. Any earlier and the delivery of the header would take
  // the failure, so there would be no writer to test.
  loop.sink->queue(GetParam().how);
  Outcome wrote = write_bytes(w, ByteList(10, 2));
  ASSERT_EQ(wrote.code, 1);
  EXPECT_EQ(stream_failure(wrote.buffer).index, kSendFailed);
  // A failed delivery ends the writer for good; the caller does not have to close it first.
  EXPECT_FALSE(writer_open(w, false));
  free_writer(w, false);
}

// A declared refusal, an error whose contents cannot be read and an unexpected failure all have to
// end as the same send error.
INSTANTIATE_TEST_SUITE_P(Host, FailedDelivery,
                         ::testing::Values(DeliveryCase{"declared", {1, "no channel", false}},
                                           DeliveryCase{"unreadable", {1, "", true}},
                                           DeliveryCase{"unexpected", {2, "link down", false}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RegistryCase {
  const char* name;
  // The status each of the three registry calls returns; 0 is success.
  int8_t protocol_status, caps_status, ids_status;
  std::vector<int32_t> caps;
  size_t packets;
  bool compressed;
};

class FailedRegistry : public ::testing::TestWithParam<RegistryCase> {};

// A failed registry call takes its neutral value; the send goes on.
TEST_P(FailedRegistry, TakesTheNeutralValue) {
  const RegistryCase& c = GetParam();
  PushLoop loop(2, c.caps);
  // Set before the send, since that is when the registry is asked.
  loop.registry->protocol_status = c.protocol_status;
  loop.registry->caps_status = c.caps_status;
  loop.registry->ids_status = c.ids_status;
  // 3000 equal bytes fit one packet and deflate well, so the packet count and the compression
  // depend on the registry's answers alone.
  const std::string payload(3000, 'z');
  ASSERT_EQ(send_bytes(loop.outgoing, bytes_of(payload), ByteOptions{}).get().code, 0);
  auto batch = loop.first_batch();
  ASSERT_EQ(batch.size(), c.packets);
  EXPECT_EQ(header_of(batch.front())->compression == zv::proto::Header_Compression::RawDeflate, c.compressed);
  Opened opened = loop.receiver->wait_opened(1);
  EXPECT_EQ(read_all_value(read_all(opened.reader, false).get(), false), payload);
  free_reader(opened.reader, false);
}

// Without a protocol or a list of identities the send falls back to header, chunk and trailer.
// Without capabilities it stays one packet but uncompressed. An unknown capability spoils the
// whole list: {deflate, 9} counts as no deflate.
INSTANTIATE_TEST_SUITE_P(
    Host, FailedRegistry,
    ::testing::Values(RegistryCase{"protocol", 2, 0, 0, {kCapDeflate}, 3, false},
                      RegistryCase{"protocol_declared", 1, 0, 0, {kCapDeflate}, 3, false},
                      RegistryCase{"capabilities", 0, 2, 0, {kCapDeflate}, 1, false},
                      RegistryCase{"unknown_capability", 0, 0, 0, {kCapDeflate, 9}, 1, false},
                      RegistryCase{"no_capabilities", 0, 0, 0, {}, 1, false},
                      RegistryCase{"identities", 0, 0, 2, {kCapDeflate}, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FailedAnnouncement, NeverEndsTheForwarder) {
  PushLoop loop;
  loop.receiver->failing = 1;
  // The two sends run one after the other, so the second can only be read if the forwarder
  // survived the failed announcement of the first.
  ASSERT_EQ(send_text(loop.outgoing, "one", TextOptions{}).get().code, 0);
  ASSERT_EQ(send_text(loop.outgoing, "two", TextOptions{}).get().code, 0);
  Opened second = loop.receiver->wait_opened(2);
  EXPECT_EQ(read_all_value(read_all(second.reader, true).get(), true), "two");
  // The reader from the failed announcement was recorded all the same and still has to be freed.
  free_reader(loop.receiver->wait_opened(1).reader, true);
  free_reader(second.reader, true);
}

// ---- receiving: hand-made packets, aborts, close ----------------------------------

template <class V>
DP packet_with(V v) {
  DP p;
  // The identity that the abort test later names; streams built from these packets belong to it.
  p.participant_identity = "mallory";
  p.value = std::move(v);
  return p;
}
// A header without inline content, so the stream stays open until a trailer, an abort or a close
// ends it.
ByteList text_header(const std::string& id) {
  zv::proto::Header h;
  h.stream_id = id;
  h.topic = "t";
  h.content_header = zv::proto::Header::ContentHeader::TextHeader{zv::proto::TextHeader{}};
  return zv::proto::encode(packet_with(DP::Value::Header{h})).to_vector();
}
ByteList chunk(const std::string& id, uint64_t index, const std::string& content) {
  zv::proto::Chunk c;
  c.stream_id = id;
  c.chunk_index = index;
  // The vector from bytes_of dies at the end of this statement, so the chunk needs its own copy of
  // the bytes.
  c.content = zv::Bytes::copy_from(std::span<const uint8_t>(bytes_of(content)));
  return zv::proto::encode(packet_with(DP::Value::Chunk{c})).to_vector();
}
// No reason is set, which makes this the normal end of a stream.
ByteList trailer(const std::string& id) {
  zv::proto::Trailer t;
  t.stream_id = id;
  return zv::proto::encode(packet_with(DP::Value::Trailer{t})).to_vector();
}

// ---- what received streams keep of their packets ----------------------------------

ByteList with_varint(ByteList out, uint64_t v) {
  // Protobuf varint: seven bits per byte, lowest first, with the high bit set on all but the last.
  // For 300 the loop emits 0xAC, and 300 >> 7 = 2 ends it with 0x02. Zero gives a single zero
  // byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}
// `packet` with a length-delimited field that no message defines, of `n` bytes.
ByteList with_unknown_field(ByteList packet, size_t n) {
  // The tag is the field number shifted by three plus wire type 2, length-delimited: 1000 * 8 + 2
  // = 8002, encoded as 0xC2 0x3E. A decoder can skip such a field by the length that follows.
  packet = with_varint(std::move(packet), (1000u << 3) | 2);
  packet = with_varint(std::move(packet), n);
  packet.resize(packet.size() + n, 0x5a);
  return packet;
}

// One byte of content per packet, each packet padded: what the streams keep is
// what the same content costs without the padding.
TEST(Receiving, PaddingOfReceivedPacketsIsNotKept) {
  constexpr size_t kPackets = 500, kPad = 200'000;
  // One padded packet is twice this cap, while all the content of a run is 500 bytes. The padded
  // runs only pass if the cap counts content and not packet size.
  constexpr uint64_t kCap = 100'000;
  const zv::Bytes iv = zv::Bytes::copy_from(std::string(kPad, 'v'));
  struct Case {
    const char* name;
    // Packet i of a run, padded or not.
    std::function<ByteList(size_t, bool)> packet;
    // A value of 1 also means that the packets are bare chunks, which need a header before them
    // and a trailer after.
    size_t streams;
  };
  const Case cases[] = {
      {"chunks of one stream, padded with an iv",
       [&](size_t i, bool pad) {
         zv::proto::Chunk c;
         c.stream_id = "s";
         c.chunk_index = i;
         // The letters follow the packet index, so the content read back also shows that the order
         // was kept.
         c.content = zv::Bytes::copy_from(std::string(1, static_cast<char>('a' + i % 26)));
         if (pad) c.iv = iv;
         return zv::proto::encode(packet_with(DP::Value::Chunk{c})).to_vector();
       },
       1},
      {"single-packet streams, padded with an unknown field",
       [&](size_t i, bool pad) {
         zv::proto::Header h;
         // Every packet is a complete stream of its own and needs its own id.
         h.stream_id = "one" + std::to_string(i);
         h.content_header = zv::proto::Header::ContentHeader::TextHeader{zv::proto::TextHeader{}};
         h.inline_content = zv::Bytes::copy_from(std::string(1, static_cast<char>('a' + i % 26)));
         ByteList p = zv::proto::encode(packet_with(DP::Value::Header{h})).to_vector();
         return pad ? with_unknown_field(std::move(p), kPad) : p;
       },
       kPackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t growth[2] = {};
    // The plain run comes first and sets the measure for the padded one; pad doubles as the index
    // into growth.
    for (bool pad : {false, true}) {
      auto receiver = Receiver::make();
      uint64_t in = incoming_new(*receiver, kCap);
      if (c.streams == 1) {
        // Opened before the first measurement, so that the cost of the stream itself is not
        // counted.
        handle_packet(in, text_header("s"));
        receiver->wait_opened(1);
      }
      // The answer comes only after the packets before it were handled, so the header is no longer
      // in flight when the baseline is taken.
      open_stream_count(in);
      const size_t before = live_heap_bytes();
      for (size_t i = 0; i < kPackets; ++i) handle_packet(in, c.packet(i, pad));
      open_stream_count(in);  // answered once every packet before it was taken
      receiver->wait_opened(c.streams);
      const size_t after = live_heap_bytes();
      // The heap can also shrink meanwhile, and an unsigned difference would then wrap to a huge
      // number.
      growth[pad] = after > before ? after - before : 0;
      // The content arrives whole.
      if (c.streams == 1) handle_packet(in, trailer("s"));
      std::string content;
      for (size_t n = 1; n <= c.streams; ++n) {
        Opened opened = receiver->wait_opened(n);
        content += read_all_value(read_all(opened.reader, true).get(), true);
        free_reader(opened.reader, true);
      }
      ASSERT_EQ(content.size(), kPackets);
      EXPECT_EQ(content.substr(0, 3), "abc");
      free_incoming(in);
      // Waits until the manager has let go of its receiver, so that less of this run is still
      // being freed when the next one is measured.
      receiver->wait_freed();
    }
    // The padding (100 MB in all) costs nothing that stays.
    EXPECT_LT(growth[1], growth[0] + 64 * 1024) << "plain " << growth[0] << ", padded " << growth[1];
    // An absolute bound in case the plain run was large itself: 2 MiB is the padding of about ten
    // packets out of the 500.
    EXPECT_LT(growth[1], 2 * 1024 * 1024u);
  }
}

TEST(Receiving, CoreErrorsCarryOnlyTheirFields) {
  struct Case {
    const char* name;
    int32_t chunk_encryption;
    std::string content;
    int32_t index;
    std::string reason;
  };
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The second case sends good text, but
  // under another encryption type than its header announced.
  for (const Case& c : {Case{"utf8", kNone, "\xff\xfe", kUtf8, ""}, Case{"mismatch", kGcm, "ok", kMismatch, ""}}) {
    auto receiver = Receiver::make();
    uint64_t in = incoming_new(*receiver);
    handle_packet(in, text_header("s"), kNone);
    handle_packet(in, chunk("s", 0, c.content), c.chunk_encryption);
    Opened opened = receiver->wait_opened(1);
    Outcome r = read_all(opened.reader, true).get();
    ASSERT_EQ(r.code, 1) << c.name;
    StreamFailure f = stream_failure(r.buffer);
    EXPECT_EQ(f.index, c.index) << c.name;
    if (c.index == kUtf8) {
      EXPECT_FALSE(f.reason.empty());
      // The reason must be the bare detail. The general wording of the error would be doubled if
      // the host adds it when displaying the case.
      EXPECT_EQ(f.reason.find("UTF-8 decoding error"), std::string::npos) << f.reason;
    } else {
      // Expected is the type the header came with, received is the type of the chunk.
      EXPECT_EQ(f.expected, kNone);
      EXPECT_EQ(f.received, kGcm);
    }
    free_reader(opened.reader, true);
    free_incoming(in);
    receiver->wait_freed();
  }
}

TEST(Receiving, AbortsEndOpenStreamsAbnormally) {
  // Both kinds of abort must leave the same state behind and differ only in the reason the reader
  // gets.
  for (bool all : {false, true}) {
    auto receiver = Receiver::make();
    uint64_t in = incoming_new(*receiver);
    handle_packet(in, text_header("s"));
    Opened opened = receiver->wait_opened(1);
    EXPECT_EQ(open_stream_count(in), 1u);
    if (all)
      abort_all(in);
    else
      abort_from(in, "mallory");
    // Started after the abort: the error stays with the reader and is not lost because nobody was
    // reading at the time.
    Outcome r = read_all(opened.reader, true).get();
    ASSERT_EQ(r.code, 1);
    StreamFailure f = stream_failure(r.buffer);
    EXPECT_EQ(f.index, kAbnormalEnd);
    EXPECT_EQ(f.reason, all ? "Data stream connection closed"
                            : "Participant mallory unexpectedly disconnected in the middle of sending data");
    EXPECT_EQ(receiver->wait_closed(1).first, "s");
    // The aborted stream is gone from the manager as well, not just ended for its reader.
    EXPECT_EQ(open_stream_count(in), 0u);
    free_reader(opened.reader, true);
    free_incoming(in);
    receiver->wait_freed();
  }
}

TEST(Receiving, ReaderCloseFailsPendingReadsAndEndsTheStream) {
  auto receiver = Receiver::make();
  uint64_t in = incoming_new(*receiver);
  handle_packet(in, text_header("s"));
  Opened opened = receiver->wait_opened(1);
  EXPECT_TRUE(next_progress(opened.reader, true).has_value());  // the first call: the current progress
  // Nothing has been sent beyond the header, so this read has no content to return and waits until
  // the close below ends it.
  auto pending = read_next(opened.reader, true);
  close_reader(opened.reader, true);
  Outcome r = pending.get();
  ASSERT_EQ(r.code, 1);
  EXPECT_EQ(stream_failure(r.buffer).index, kAlreadyClosed);
  EXPECT_EQ(stream_failure(read_all(opened.reader, true).get().buffer).index, kAlreadyClosed);
  // After the close there is no further progress, and the request returns empty instead of
  // waiting.
  EXPECT_FALSE(next_progress(opened.reader, true).has_value());
  // A close from the reader's side is reported to the host like any other end of a stream.
  EXPECT_EQ(receiver->wait_closed(1).first, "s");
  free_reader(opened.reader, true);
  free_incoming(in);
  receiver->wait_freed();
}

// A stream that ended while the manager was held is reported closed once; one
// still open at the release ends for its reader, but the host hears no close.
TEST(Receiving, ManagerReleasedEndsOpenStreamsWithoutReportingThem) {
  auto receiver = Receiver::make();
  uint64_t in = incoming_new(*receiver);
  handle_packet(in, text_header("done"));
  handle_packet(in, trailer("done"));
  handle_packet(in, text_header("s"));
  // The second stream is the one left open; "done" has its trailer already.
  Opened opened = receiver->wait_opened(2);
  EXPECT_EQ(receiver->wait_closed(1).first, "done");
  handle_packet(in, chunk("s", 0, "some"));
  free_incoming(in);
  // The reader outlives its manager. The read fails although a chunk had been delivered, because
  // the stream never got its trailer.
  Outcome r = read_all(opened.reader, true).get();
  ASSERT_EQ(r.code, 1);
  StreamFailure f = stream_failure(r.buffer);
  EXPECT_EQ(f.index, kAbnormalEnd);
  EXPECT_EQ(f.reason, "Data stream connection closed");
  receiver->wait_freed();
  EXPECT_EQ(receiver->frees(), 1);
  // Checked after the receiver was released, when no further callback can arrive. The one close is
  // that of "done".
  EXPECT_EQ(receiver->closed_count(), 1u);
  free_reader(opened.reader, true);
  free_reader(receiver->wait_opened(1).reader, true);
}

TEST(Files, SentFileArrivesAndAMissingOrNulPathIsIo) {
  PushLoop loop;
  const std::string path = std::string(ZV_TEST_TMPDIR) + "/exported_send.bin";
  const std::string content = counting_text(33000);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the send opens it.
  std::ofstream(path, std::ios::binary) << content;
  Outcome sent = send_file(loop.outgoing, path, ByteOptions{}).get();
  ASSERT_EQ(sent.code, 0);
  // With no name in the options, the last part of the path is used.
  EXPECT_EQ(byte_info(sent.buffer).name, "exported_send.bin");
  Opened opened = loop.receiver->wait_opened(1);
  EXPECT_EQ(read_all_value(read_all(opened.reader, false).get(), false), content);
  free_reader(opened.reader, false);
  // Also sets up the first failing case below, which sends this path again and must find it
  // missing.
  std::remove(path.c_str());
  const size_t sent_batches = loop.sink->batches().size();

  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string present = std::string(ZV_TEST_TMPDIR) + "/exported_present.bin";
  std::ofstream(present, std::ios::binary) << "present";
  // The part before the NUL names a file that exists. A path cut short there would open and send
  // it, so the error shows that the whole string was checked. The length 12 is the NUL plus eleven
  // characters.
  for (const Case& c : {Case{path, "No such file or directory"},
                        Case{present + std::string("\0/etc/passwd", 12), "path contains a NUL byte"}}) {
    Outcome failed = send_file(loop.outgoing, c.path, ByteOptions{}).get();
    ASSERT_EQ(failed.code, 1);
    StreamFailure f = stream_failure(failed.buffer);
    EXPECT_EQ(f.index, kIo);
    EXPECT_EQ(f.reason, c.reason);
  }
  std::remove(present.c_str());
  EXPECT_EQ(loop.sink->batches().size(), sent_batches) << "a failed open sends nothing";
}

// ---- callback handles are freed once ----------------------------------------------

TEST(Handles, ConstructorsReleaseTheirCallbacksOnEveryPath) {
  auto sink = PacketSink::make(nullptr);
  auto registry = Registry::make(2, {});
  host::Status st;
  // The delegate fails to lift (a null handle): the registry is still released.
  EXPECT_EQ(zorvane_ffi_fn_constructor_outgoingdatastreammanager_new(0, registry->handle, &st), 0u);
  EXPECT_EQ(st.code(), 2);
  // The failed constructor returned no handle that could be freed later, so it has to release the
  // registry itself.
  registry->wait_freed();
  EXPECT_EQ(registry->frees(), 1);

  // The cap fails to lift: the delegate lifted before it is released.
  auto receiver = Receiver::make();
  host::Status st2;
  // An optional value starts with a byte that is 0 or 1, so 5 cannot be read as a cap.
  EXPECT_EQ(zorvane_ffi_fn_constructor_incomingdatastreammanager_new(receiver->handle,
                                                                    host::to_buffer(Enc().u8(5)), &st2),
            0u);
  EXPECT_EQ(st2.code(), 2);
  EXPECT_THAT(st2.message(), ::testing::StartsWith("Failed to convert arg 'max_payload_byte_length':"));
  receiver->wait_freed();
  EXPECT_EQ(receiver->frees(), 1);

  // A progress delegate given to a writer is released when the options are.
  auto registry2 = Registry::make(2, {});
  uint64_t out = outgoing_new(*sink, *registry2);
  auto progress = Progress::make();
  TextOptions o;
  o.progress = progress.get();
  Outcome w = stream_text(out, o).get();
  ASSERT_EQ(w.code, 0);
  // Happens while the writer is still open: the writer keeps no hold on the delegate.
  progress->wait_freed();
  free_writer(w.value, true);
  free_outgoing(out);
  sink->wait_freed();
  registry2->wait_freed();
  // Counted only after everything has been freed, so that a second release of the same handle
  // would show.
  EXPECT_EQ(progress->frees(), 1);
  EXPECT_EQ(sink->frees(), 1);
  EXPECT_EQ(registry2->frees(), 1);
}

// ---- pulled queues ----------------------------------------------------------------

// The sender's packet queue drained by a host thread into the receiver's manager.
struct PulledLoop {
  PulledLoop() : registry(Registry::make(1, {})) {
    std::tie(outgoing, packets) = polled_outgoing(*registry);
    std::tie(incoming, streams) = polled_incoming();
    // Started last, once the handles it uses are set.
    pump = std::thread([this] {
      for (;;) {
        auto batch = packets_of(next_packets(packets).get());
        // An empty result means that the queue was closed, and it is the only way out of this
        // loop.
        if (!batch) return;
        for (const auto& p : *batch) handle_packet(incoming, p);
      }
    });
  }
  // The close wakes the pump from its pending pull, and the join must follow before any handle is
  // freed, because the pump still pulls from packets and feeds incoming until then.
  ~PulledLoop() {
    close_packet_queue(packets);
    pump.join();
    free_packet_queue(packets);
    close_stream_queue(streams);
    // A closed stream queue answers with nothing, which also shows that the test took every stream
    // that was opened.
    EXPECT_FALSE(opened_of(next_opened(streams).get()).has_value());
    free_stream_queue(streams);
    free_outgoing(outgoing);
    free_incoming(incoming);
    registry->wait_freed();
  }

  std::shared_ptr<Registry> registry;
  uint64_t outgoing = 0, packets = 0, incoming = 0, streams = 0;
  std::thread pump;
};

TEST(Pulled, StreamsTravelThroughBothQueues) {
  PulledLoop loop;
  const std::string bytes = counting_text(20000);
  ASSERT_EQ(send_bytes(loop.outgoing, bytes_of(bytes), ByteOptions{}).get().code, 0);
  ASSERT_EQ(send_text(loop.outgoing, "hi", TextOptions{}).get().code, 0);

  // Streams are handed out in the order in which they were sent, bytes first and text second.
  auto first = opened_of(next_opened(loop.streams).get());
  auto second = opened_of(next_opened(loop.streams).get());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->text);
  EXPECT_TRUE(second->text);
  EXPECT_EQ(first->identity, "alice");
  EXPECT_EQ(read_all_value(read_all(first->reader, false).get(), false), bytes);
  EXPECT_EQ(read_all_value(read_all(second->reader, true).get(), true), "hi");

  Outcome closed = next_closed(loop.streams).get();
  ASSERT_EQ(closed.code, 0);
  Dec d(closed.buffer);
  // A leading 1 says that a value follows: the stream's id, then the sender's identity.
  ASSERT_EQ(d.u8(), 1);
  EXPECT_EQ(d.str(), byte_info(reader_info(first->reader, false)).id);
  EXPECT_EQ(d.str(), "alice");
  free_reader(first->reader, false);
  free_reader(second->reader, true);
}

TEST(Pulled, QueueCloseWakesPendingPulls) {
  auto registry = Registry::make(2, {});
  auto [out, packets] = polled_outgoing(*registry);
  auto [in, streams] = polled_incoming(std::optional<uint64_t>(10));
  // All three pulls are started while the queues are empty, so only the closes below can complete
  // them.
  auto pending_packets = next_packets(packets);
  auto pending_opened = next_opened(streams);
  auto pending_closed = next_closed(streams);
  close_packet_queue(packets);
  close_stream_queue(streams);
  EXPECT_FALSE(packets_of(pending_packets.get()).has_value());
  EXPECT_FALSE(opened_of(pending_opened.get()).has_value());
  Outcome c = pending_closed.get();
  EXPECT_EQ(c.code, 0);
  // A lone zero byte is the encoded form of no value. It comes with code 0, since a closed queue
  // is not an error for the one pulling.
  EXPECT_EQ(c.buffer, ByteList{0});
  // A send into a closed queue fails.
  Outcome sent = send_text(out, "x", TextOptions{}).get();
  ASSERT_EQ(sent.code, 1);
  EXPECT_EQ(stream_failure(sent.buffer).index, kSendFailed);
  free_packet_queue(packets);
  free_stream_queue(streams);
  free_outgoing(out);
  free_incoming(in);
  registry->wait_freed();
}

// ---- races (bounded; also run under ThreadSanitizer) -----------------------------

TEST(Races, ReaderCloseAgainstPendingReadsAndRelease) {
  auto receiver = Receiver::make();
  uint64_t in = incoming_new(*receiver);
  for (int i = 1; i <= 30; ++i) {
    const std::string id = "r" + std::to_string(i);
    handle_packet(in, text_header(id));
    Opened opened = receiver->wait_opened(static_cast<size_t>(i));
    // The read is pending before either thread starts, so it is the chunk and the close that race
    // for it.
    auto pending = read_next(opened.reader, true);
    std::thread feeder([&] { handle_packet(in, chunk(id, 0, "data")); });
    std::thread closer([&] { close_reader(opened.reader, true); });
    feeder.join();
    closer.join();
    Outcome r = pending.get();
    // Either the chunk came first or the close did.
    if (r.code == 0) {
      // If the chunk won, the read returns a present value with the whole content; a partial
      // result is not allowed.
      Dec d(r.buffer);
      EXPECT_EQ(d.u8(), 1);
      EXPECT_EQ(d.str(), "data");
    } else {
      EXPECT_EQ(stream_failure(r.buffer).index, kAlreadyClosed);
    }
    free_reader(opened.reader, true);
    // The close is reported whichever side won. The manager is shared by all rounds, so the i-th
    // report must carry the i-th id.
    EXPECT_EQ(receiver->wait_closed(static_cast<size_t>(i)).first, id);
  }
  free_incoming(in);
  receiver->wait_freed();
}

TEST(Races, QueueCloseAgainstPushAndPull) {
  for (int i = 0; i < 30; ++i) {
    auto registry = Registry::make(2, {});
    auto [out, packets] = polled_outgoing(*registry);
    // Pull and send are both in flight when the queue closes, so the close can fall before,
    // between or after them.
    auto pull = next_packets(packets);
    auto send = send_text(out, "x", TextOptions{});
    // The handle is copied into the closure under a name of its own instead of capturing the
    // structured binding.
    std::thread closer([&, q = packets] { close_packet_queue(q); });
    closer.join();
    auto pulled = packets_of(pull.get());
    Outcome sent = send.get();
    // The send either reached the queue before its close, or failed.
    if (sent.code != 0) {
      EXPECT_EQ(stream_failure(sent.buffer).index, kSendFailed);
    }
    // The pull may also end empty if the close came first. If it got a batch, the short text must
    // be there as one complete packet.
    if (pulled) {
      EXPECT_EQ(pulled->size(), 1u);
    }
    // Freed only after both futures are done, so that neither operation still uses the queue.
    free_packet_queue(packets);
    free_outgoing(out);
    registry->wait_freed();
  }
}

}  // namespace
}  // namespace zv::test::streams
