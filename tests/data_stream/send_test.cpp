// One-shot sends: framing choice, compression, progress and failures.
#include <gtest/gtest.h>

#include "base/deflate.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using namespace ::zv::test;
using K = StreamError::Kind;

// The helpers send through the fixture's manager and wait for the result, so a test may read what
// host, registry and progress recorded as soon as they return.
class SendTest : public ManagerTest {
 protected:

  Result<ByteStreamInfo, StreamError> send_bytes(Bytes data, SendByteOptions o = {}) {
    // A test that names no progress delegate gets the shared recorder, which is why
    // progress->reports() can be checked across all sends made through these helpers.
    if (!o.progress) o.progress = progress;
    return run(manager->send_bytes(std::move(data), std::move(o)));
  }
  Result<TextStreamInfo, StreamError> send_text(std::string text, SendTextOptions o = {}) {
    if (!o.progress) o.progress = progress;
    return run(manager->send_text(std::move(text), std::move(o)));
  }
  // Every recipient (here "bob") supports the single packet and deflate.
  void modern_peer() {
    registry->peers["bob"] = FakeRegistry::modern();
    // With no destination named, a send is judged by the identities listed here, so the list must
    // hold "bob" as well as the peers map.
    registry->identities = std::vector<std::string>{"bob"};
  }
  void legacy_peer() {
    // Same recipient as in modern_peer, so calling this later in a test replaces that entry and
    // changes the framing of the sends that follow.
    registry->peers["bob"] = FakeRegistry::legacy();
    registry->identities = std::vector<std::string>{"bob"};
  }
};

Bytes text_bytes(const std::string& s) { return Bytes::copy_from(std::string_view(s)); }

TEST_F(SendTest, SmallBytesGoAsOnePacket) {
  SendByteOptions o;
  o.topic = "t";
  o.attributes = {{"k", "v"}};
  auto info = send_bytes(text_bytes("hello"), o);
  ASSERT_THAT(info, ::zv::test::IsOk());
  auto batches = host->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const auto& p = batches[0][0];
  EXPECT_EQ(p.kind, proto::DataPacket_Kind{});
  EXPECT_EQ(p.participant_identity, "");
  const proto::Header* h = header_of(p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->inline_content);
  EXPECT_EQ(h->inline_content->view(), "hello");
  EXPECT_EQ(h->compression, proto::Header_Compression::None);  // deflate would not be shorter
  EXPECT_EQ(h->total_length, 5u);
  EXPECT_EQ(h->mime_type, "application/octet-stream");
  EXPECT_EQ(std::get<proto::Header::ContentHeader::ByteHeader>(h->content_header).value.name, "unknown");
  EXPECT_EQ(h->stream_id, info->id);
  EXPECT_EQ(info->name, "unknown");
  EXPECT_EQ(info->total_length, 5u);
  EXPECT_EQ(info->topic, "t");
  // The options were passed by value, so o still holds its attributes here and can serve as the
  // expected value.
  EXPECT_EQ(info->attributes, o.attributes);
  EXPECT_EQ(info->timestamp_ms, h->timestamp);
  EXPECT_EQ(info->encryption_type, EncryptionType::None);
  // A single packet gives a single report: 5 bytes sent of 5.
  EXPECT_EQ(progress->reports(), (std::vector<StreamProgress>{{5, 5}}));
}

TEST_F(SendTest, CompressiblePayloadGoesCompressedAndDecodesBack) {
  modern_peer();
  for (size_t size : {20000u, 400000u}) {  // one packet, then the batch form
    const std::string text = corpus_text(size);
    // Each round expects exactly one host call, so the deliveries recorded in the round before
    // must be gone.
    restart();
    ASSERT_TRUE(send_bytes(text_bytes(text)).ok());
    auto packets = host->packets();
    ASSERT_EQ(host->calls(), 1u);
    const proto::Header* h = header_of(packets.at(0));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->compression, proto::Header_Compression::RawDeflate);
    // The header gives the length before compression, although the bytes that follow it are the
    // deflated ones.
    EXPECT_EQ(h->total_length, text.size());
    std::vector<uint8_t> deflated;
    if (h->inline_content) {
      EXPECT_EQ(packets.size(), 1u);
      deflated = h->inline_content->to_vector();
    } else {
      deflated = joined_chunks(packets);
      auto sizes = chunk_sizes(packets);
      // Every chunk but the last is filled to 15000 bytes. Writing the bound as i + 1 keeps the
      // unsigned size from wrapping when there are no chunks.
      for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 15000u);
      EXPECT_TRUE(trailer_of(packets.back()));
    }
    // The chunks cut the deflated stream at arbitrary bytes, so they only inflate once joined in
    // order.
    auto inflated = inflate_raw(deflated);
    ASSERT_THAT(inflated, ::zv::test::IsOk());
    EXPECT_EQ(std::string(inflated->begin(), inflated->end()), text);
  }
}

TEST_F(SendTest, CompressionIsOffWhenRefusedOrUnsupportedOrNotShorter) {
  const std::string text = corpus_text(50000);
  // Each case removes one condition for compression and leaves the others in place: the caller's
  // consent, the recipient's support, or a payload that gets shorter.
  struct Case {
    const char* name;
    FakeRegistry::Peer peer;
    std::optional<bool> compress;
    bool random;
  } cases[] = {
      {"compress false", FakeRegistry::modern(), false, false},
      {"peer without deflate", FakeRegistry::no_deflate(), std::nullopt, false},
      {"random bytes", FakeRegistry::modern(), std::nullopt, true},
  };
  for (const auto& c : cases) {
    registry->peers["bob"] = c.peer;
    registry->identities = std::vector<std::string>{"bob"};
    restart();
    // The 14000 random bytes fit one packet uncompressed, while the 50000 bytes of text do not.
    // The first therefore has to be found inline and the second in chunks.
    Bytes payload = c.random ? Bytes::from_vector(random_bytes(14000)) : text_bytes(text);
    SendByteOptions o;
    o.compress = c.compress;
    ASSERT_TRUE(send_bytes(payload, o).ok()) << c.name;
    auto packets = host->packets();
    const proto::Header* h = header_of(packets.at(0));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->compression, proto::Header_Compression::None) << c.name;
    if (c.random) {
      ASSERT_TRUE(h->inline_content) << c.name;  // uncompressed, still one packet
      EXPECT_EQ(*h->inline_content, payload);
    } else {
      EXPECT_EQ(Bytes::from_vector(joined_chunks(packets)), payload) << c.name;
    }
  }
}

TEST_F(SendTest, LegacyRecipientsGetTheBatchForm) {
  legacy_peer();
  // At 15000 bytes a chunk, 20000 bytes make chunks of 15000 and 5000. With header and trailer
  // that is the four packets expected below.
  const Bytes payload = Bytes::from_vector(random_bytes(20000));
  SendByteOptions o;
  o.destination_identities = {"bob"};
  o.sender_identity = "me";
  ASSERT_TRUE(send_bytes(payload, o).ok());
  auto batches = host->batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& packets = batches[0];
  ASSERT_EQ(packets.size(), 4u);
  const proto::Header* h = header_of(packets[0]);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->inline_content);
  EXPECT_EQ(h->compression, proto::Header_Compression::None);
  EXPECT_EQ(chunk_sizes(packets), (std::vector<size_t>{15000, 5000}));
  EXPECT_EQ(Bytes::from_vector(joined_chunks(packets)), payload);
  const proto::Trailer* t = trailer_of(packets[3]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, "");
  EXPECT_TRUE(t->attributes.empty());
  // Sender and destinations are repeated on every packet, chunks and trailer included, not just on
  // the header.
  for (const auto& p : packets) {
    EXPECT_EQ(p.participant_identity, "me");
    EXPECT_EQ(p.destination_identities, std::vector<std::string>{"bob"});
  }
  // The recipient's protocol alone settles the framing here: the registry logs one lookup, for the
  // named destination.
  EXPECT_EQ(registry->log, (std::vector<std::string>{"protocol bob"}));
}

TEST_F(SendTest, EmptyPayloads) {
  ASSERT_TRUE(send_bytes(Bytes()).ok());  // single packet: empty inline content
  legacy_peer();
  ASSERT_TRUE(send_bytes(Bytes()).ok());  // batch: header and trailer
  auto batches = host->batches();
  // There is no restart between the two sends, so both deliveries are on record, the single packet
  // first.
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 1u);
  ASSERT_TRUE(header_of(batches[0][0])->inline_content);
  EXPECT_TRUE(header_of(batches[0][0])->inline_content->empty());
  ASSERT_EQ(batches[1].size(), 2u);
  EXPECT_TRUE(header_of(batches[1][0]));
  EXPECT_TRUE(trailer_of(batches[1][1]));
  // An empty payload still reports once per send, as 0 of 0, in either framing.
  EXPECT_EQ(progress->reports(), (std::vector<StreamProgress>{{0, 0}, {0, 0}}));
}

TEST_F(SendTest, LongSenderIdentityIsNotPartOfTheSizeTest) {
  SendByteOptions o;
  // The 14000 random bytes and the 3000 of identity together exceed 15000, yet the send stays one
  // packet. The encoded length checked below proves that the limit was really passed.
  o.sender_identity = std::string(3000, 'i');
  ASSERT_TRUE(send_bytes(Bytes::from_vector(random_bytes(14000)), o).ok());
  auto batches = host->batches();
  ASSERT_EQ(batches.at(0).size(), 1u);
  EXPECT_GT(proto::encoded_len(batches[0][0]), 15000u);
}

TEST_F(SendTest, HeaderTooLargeSendsNothing) {
  SendByteOptions o;
  // The topic alone is over 15000 bytes, so the header fits in no packet and the batch form is no
  // way out either. The send fails before the host is called.
  o.topic = std::string(15001, 't');
  auto r = send_bytes(text_bytes("x"), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StreamError::of(K::HeaderTooLarge));
  EXPECT_EQ(host->calls(), 0u);
  EXPECT_TRUE(progress->reports().empty());
}

TEST_F(SendTest, FailedDeliveryFailsTheSendAndTheNextOneGoesThrough) {
  using F = FakeHost::Failure;
  size_t calls = 0;
  // A refusal, a standard exception and an exception of another type must all reach the caller as
  // the same SendFailed.
  for (F failure : {F::Refuse, F::ThrowStd, F::ThrowOther}) {
    SCOPED_TRACE(static_cast<int>(failure));
    host->set_failure(failure);
    auto r = send_bytes(text_bytes("a"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StreamError::of(K::SendFailed));
    host->set_failure(F::None);
    EXPECT_TRUE(send_bytes(text_bytes("b")).ok());
    // The failed delivery counts as a call too, so each round adds two: 2, 4, 6.
    EXPECT_EQ(host->calls(), calls += 2);
  }
  // Three rounds made six sends, but only the three that were delivered reported progress.
  EXPECT_EQ(progress->reports().size(), 3u);
}

TEST_F(SendTest, StreamIds) {
  SendByteOptions o;
  // An empty id counts as an id and is kept as given. Only a send whose id is left unset gets a
  // generated one, 36 characters long.
  o.id = "";
  auto r = send_bytes(text_bytes("a"), o);
  ASSERT_THAT(r, ::zv::test::IsOk());
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(header_of(host->packets().at(0))->stream_id, "");
  o.id = "mine";
  EXPECT_EQ(send_bytes(text_bytes("a"), o)->id, "mine");
  EXPECT_EQ(send_bytes(text_bytes("a"))->id.size(), 36u);
}

TEST_F(SendTest, TextSend) {
  SendTextOptions o;
  o.topic = "chat";
  o.operation_type = OperationType::Reaction;
  o.version = 3;
  o.reply_to_stream_id = "parent";
  o.generated = true;
  auto info = send_text("hi", o);
  ASSERT_THAT(info, ::zv::test::IsOk());
  // The packets are kept in a local because header_of returns a pointer into them, and h is used
  // for the rest of the checks.
  const auto first_packets = host->packets();
  const proto::Header* h = header_of(first_packets.at(0));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->mime_type, "text/plain");
  EXPECT_EQ(h->inline_content->view(), "hi");
  const auto& th = std::get<proto::Header::ContentHeader::TextHeader>(h->content_header).value;
  EXPECT_EQ(th.operation_type, OperationType::Reaction);
  EXPECT_EQ(th.version, 3);
  EXPECT_EQ(th.reply_to_stream_id, "parent");
  EXPECT_TRUE(th.generated);
  EXPECT_EQ(info->mime_type, "text/plain");
  EXPECT_EQ(info->operation_type, OperationType::Reaction);
  EXPECT_EQ(info->reply_to_stream_id, "parent");
  EXPECT_EQ(info->total_length, 2u);
  EXPECT_TRUE(info->generated);

  // Defaults: Create, version 0, no reply, not generated.
  auto plain = send_text("x");
  ASSERT_THAT(plain, ::zv::test::IsOk());
  EXPECT_EQ(plain->operation_type, OperationType::Create);
  EXPECT_FALSE(plain->reply_to_stream_id);
  EXPECT_FALSE(plain->generated);
}

TEST_F(SendTest, TextWithAttachmentsUsesTheBatchFormAndKeepsCharactersWhole) {
  // A 3-byte character straddles the 15000-byte cut.
  const std::string text = std::string(14999, 'a') + "\xe2\x82\xac" + "tail";
  SendTextOptions o;
  o.attached_stream_ids = {"att1", "att2"};
  // Without compression the chunk sizes below are those of the text itself, so the place of the
  // cut can be checked.
  o.compress = false;
  ASSERT_TRUE(send_text(text, o).ok());
  auto packets = host->packets();
  EXPECT_FALSE(header_of(packets.at(0))->inline_content);
  EXPECT_EQ(std::get<proto::Header::ContentHeader::TextHeader>(header_of(packets[0])->content_header)
                .value.attached_stream_ids,
            o.attached_stream_ids);
  // The text is 14999 + 3 + 4 = 15006 bytes. A cut at 15000 would leave one byte of the character
  // behind, so it moves back to 14999 and the second chunk takes 3 + 4 = 7.
  EXPECT_EQ(chunk_sizes(packets), (std::vector<size_t>{14999, 7}));
  auto joined = joined_chunks(packets);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), text);
}

TEST_F(SendTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  // The byte 0xC3 opens a two-byte sequence that never continues, so the error names index 2,
  // where the sequence starts.
  auto r = send_text(std::string("ok\xc3", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StreamError::utf8("incomplete utf-8 byte sequence from index 2"));
  EXPECT_EQ(host->calls(), 0u);
  EXPECT_TRUE(progress->reports().empty());
}

TEST_F(SendTest, RegistryThatCannotListPeersTurnsBothFormsOff) {
  // No list at all differs from an empty one: nothing is known about the recipients, so neither
  // the single packet nor deflate may be used.
  registry->identities = std::nullopt;
  const std::string text = corpus_text(1000);
  ASSERT_TRUE(send_text(text).ok());
  auto packets = host->packets();
  EXPECT_FALSE(header_of(packets.at(0))->inline_content);
  EXPECT_EQ(header_of(packets[0])->compression, proto::Header_Compression::None);
  // Header, one chunk with all 1000 bytes, and trailer.
  EXPECT_EQ(packets.size(), 3u);
}

}  // namespace
}  // namespace zv::ds
