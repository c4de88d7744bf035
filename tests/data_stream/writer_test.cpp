// Stream writers and the forwarder that carries their packets.
#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/task.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using namespace ::zv::test;
using K = StreamError::Kind;

// Fixture whose helpers open a stream through the inherited manager, so that each test can compare
// the writer's result with what reached the inherited host. Opening already costs one host call,
// for the header, so the call and packet counts below start at one for each writer.
class WriterTest : public ManagerTest {
 protected:

  // EXPECT and not ASSERT here, because a fatal gtest assertion can only be used in a function
  // that returns void.
  ByteStreamWriter bytes_writer(StreamByteOptions o = {}) {
    auto w = run(manager->stream_bytes(std::move(o)));
    EXPECT_THAT(w, ::zv::test::IsOk());
    return std::move(*w);
  }
  TextStreamWriter text_writer(StreamTextOptions o = {}) {
    auto w = run(manager->stream_text(std::move(o)));
    EXPECT_THAT(w, ::zv::test::IsOk());
    return std::move(*w);
  }
  // Waits until the forwarder has handed over `n` batches.
  void wait_for_calls(size_t n) {
    while (host->calls() < n) std::this_thread::yield();
  }
};

// The repeated-character string is a temporary that dies at the end of the statement, so its bytes
// are copied out.
Bytes filled(size_t n, char c = 'x') { return Bytes::copy_from(std::string_view(std::string(n, c))); }

TEST_F(WriterTest, OpeningSendsTheHeaderAlone) {
  StreamByteOptions o;
  o.topic = "files";
  o.sender_identity = "me";
  o.destination_identities = {"bob"};
  ByteStreamWriter w = bytes_writer(o);
  auto batches = host->batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  // h is a pointer obtained from a packet in batches, which is why the batches are held in a local
  // for the rest of the test.
  const proto::Header* h = header_of(batches[0][0]);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->inline_content);
  EXPECT_FALSE(h->total_length);
  EXPECT_EQ(std::get<proto::Header::ContentHeader::ByteHeader>(h->content_header).value.name, "");
  EXPECT_EQ(batches[0][0].participant_identity, "me");
  EXPECT_EQ(w.info().name, "");
  EXPECT_EQ(w.info().topic, "files");
  // The id the writer reports is the one the receiving side sees in the header.
  EXPECT_EQ(w.info().id, h->stream_id);
  EXPECT_TRUE(registry->log.empty());  // writers never ask about recipients
  EXPECT_TRUE(run(w.close()).ok());
}

// Chunks hold at most 15000 bytes, so 30001 bytes leave as 15000, 15000 and 1. The short last
// chunk is not held back for the next write: the two writes of 10 become chunks of their own. The
// empty write must not use up an index, or the numbering would show a gap.
TEST_F(WriterTest, WritesAreChunkedAndNumberedAcrossTheStream) {
  ByteStreamWriter w = bytes_writer();
  ASSERT_TRUE(run(w.write(filled(30001))).ok());
  ASSERT_TRUE(run(w.write(filled(10))).ok());
  ASSERT_TRUE(run(w.write(Bytes())).ok());  // sends nothing
  ASSERT_TRUE(run(w.write(filled(10))).ok());
  ASSERT_TRUE(run(w.close()).ok());
  auto batches = host->batches();
  ASSERT_EQ(batches.size(), 1u + 5u + 1u);  // one packet per delivery
  for (const auto& b : batches) EXPECT_EQ(b.size(), 1u);
  auto packets = host->packets();
  EXPECT_EQ(chunk_sizes(packets), (std::vector<size_t>{15000, 15000, 1, 10, 10}));
  joined_chunks(packets);  // checks the indexes 0..4
  EXPECT_TRUE(trailer_of(packets.back()));
}

TEST_F(WriterTest, CloseTwiceAndCloseWithReason) {
  ByteStreamWriter w = bytes_writer();
  ASSERT_TRUE(run(w.close_with_reason("cancelled by user")).ok());
  EXPECT_FALSE(run(w.is_open()));
  // The second close fails on the writer's own state and adds no trailer, so the packets stay at
  // two: header and trailer.
  EXPECT_EQ(run(w.close()).error(), StreamError::of(K::AlreadyClosed));
  auto packets = host->packets();
  ASSERT_EQ(packets.size(), 2u);
  const proto::Trailer* t = trailer_of(packets[1]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, "cancelled by user");
  EXPECT_TRUE(t->attributes.empty());
}

TEST_F(WriterTest, CloseCarriesAttributesWithoutAddingThemToTheInfo) {
  StreamTextOptions o;
  o.attributes = {{"a", "1"}};
  TextStreamWriter w = text_writer(o);
  ASSERT_TRUE(run(w.close(std::nullopt, {{"b", "2"}})).ok());
  EXPECT_EQ(trailer_of(host->packets().back())->attributes, (AttributeMap{{"b", "2"}}));
  EXPECT_EQ(w.info().attributes, (AttributeMap{{"a", "1"}}));
}

TEST_F(WriterTest, AFailedChunkClosesTheStream) {
  ByteStreamWriter w = bytes_writer();
  host->set_fail(true);
  // 20000 bytes need two chunks, 15000 and 5000. The host refuses the first, and the second is
  // never handed over.
  EXPECT_EQ(run(w.write(filled(20000))).error(), StreamError::of(K::SendFailed));
  // The host accepts packets again from here, so the AlreadyClosed results below come from the
  // writer's state and not from another refusal.
  host->set_fail(false);
  EXPECT_FALSE(run(w.is_open()));
  // Neither a later write nor a close sends anything.
  EXPECT_EQ(run(w.write(filled(5))).error(), StreamError::of(K::AlreadyClosed));
  EXPECT_EQ(run(w.close()).error(), StreamError::of(K::AlreadyClosed));
  auto packets = host->packets();
  ASSERT_EQ(packets.size(), 2u);  // header and the refused first chunk
  EXPECT_EQ(chunk_of(packets[1])->chunk_index, 0u);
}

TEST_F(WriterTest, WriteAfterCloseFails) {
  ByteStreamWriter w = bytes_writer();
  ASSERT_TRUE(run(w.close()).ok());
  EXPECT_EQ(run(w.write(filled(1))).error(), StreamError::of(K::AlreadyClosed));
  // Header and trailer; the late write added nothing.
  EXPECT_EQ(host->packets().size(), 2u);
}

TEST_F(WriterTest, AnnouncedLengthIsKept) {
  StreamByteOptions o;
  o.total_length = 10;
  ByteStreamWriter w = bytes_writer(o);
  EXPECT_EQ(header_of(host->packets().at(0))->total_length, 10u);
  // A write that would pass the announced 10 bytes is refused whole, before any of it is sent, and
  // leaves the writer open and its count unchanged. That is why 6 bytes still fit afterwards,
  // while 5 more, making 11, do not.
  EXPECT_EQ(run(w.write(filled(11))).error(), StreamError::of(K::LengthExceeded));
  EXPECT_TRUE(run(w.is_open()));
  ASSERT_TRUE(run(w.write(filled(6))).ok());
  EXPECT_EQ(run(w.write(filled(5))).error(), StreamError::of(K::LengthExceeded));
  EXPECT_EQ(host->packets().size(), 2u);  // header and the 6 bytes
  // Closing short of the announced length still ends the stream.
  EXPECT_EQ(run(w.close()).error(), StreamError::of(K::Incomplete));
  EXPECT_TRUE(trailer_of(host->packets().back()));
  EXPECT_FALSE(run(w.is_open()));

  // The same options open a second stream with a count of its own. Reaching exactly 10 is allowed,
  // and close then succeeds.
  ByteStreamWriter exact = bytes_writer(o);
  ASSERT_TRUE(run(exact.write(filled(10))).ok());
  EXPECT_TRUE(run(exact.close()).ok());
}

TEST_F(WriterTest, TextWriter) {
  StreamTextOptions o;
  o.operation_type = OperationType::Update;
  o.attached_stream_ids = {"x"};
  TextStreamWriter w = text_writer(o);
  const auto first_packets = host->packets();
  const proto::Header* h = header_of(first_packets.at(0));
  EXPECT_EQ(h->mime_type, "text/plain");
  EXPECT_EQ(std::get<proto::Header::ContentHeader::TextHeader>(h->content_header).value.operation_type,
            OperationType::Update);
  EXPECT_EQ(w.info().operation_type, OperationType::Update);
  EXPECT_EQ(w.info().attached_stream_ids, o.attached_stream_ids);

  // The three letters are valid, so the error names index 3, the first bad byte. The text is
  // checked before sending: the host has still seen only the header, and the writer stays usable
  // for the next write.
  EXPECT_EQ(run(w.write("bad\xff")).error(), StreamError::utf8("invalid utf-8 sequence of 1 bytes from index 3"));
  EXPECT_EQ(host->calls(), 1u);
  // 14999 letters and one three-byte character make 15002 bytes. A cut at 15000 would fall inside
  // the character, so the first chunk stops at 14999 and the whole character moves to the second.
  const std::string text = std::string(14999, 'a') + "\xe2\x82\xac";
  ASSERT_TRUE(run(w.write(text)).ok());
  EXPECT_EQ(chunk_sizes(host->packets()), (std::vector<size_t>{14999, 3}));
  ASSERT_TRUE(run(w.close()).ok());
}

TEST_F(WriterTest, ReleasedOpenWriterEndsTheStream) {
  {
    ByteStreamWriter w = bytes_writer();
    ASSERT_TRUE(run(w.write(filled(3))).ok());
    // The stream must end once, when the last of the two handles is gone, so exactly one trailer
    // is expected after the block.
    ByteStreamWriter copy = w;  // copies share one stream
  }
  // Nobody awaits the trailer sent on release, so the test waits for the third call (header,
  // chunk, trailer) before it looks at the packets.
  wait_for_calls(3);
  auto packets = host->packets();
  ASSERT_EQ(packets.size(), 3u);
  const proto::Trailer* t = trailer_of(packets[2]);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, "");
}

TEST_F(WriterTest, OpeningFailures) {
  StreamByteOptions big;
  big.topic = std::string(15001, 't');
  // The topic alone is one byte over 15000. The header is rejected before it reaches the host,
  // hence zero calls, whereas the host failure below counts as one call.
  EXPECT_EQ(run(manager->stream_bytes(big)).error(), StreamError::of(K::HeaderTooLarge));
  EXPECT_EQ(host->calls(), 0u);
  host->set_fail(true);
  EXPECT_EQ(run(manager->stream_text({})).error(), StreamError::of(K::SendFailed));
  EXPECT_EQ(host->calls(), 1u);
}

TEST_F(WriterTest, ReleasedManagerEndsTheForwarder) {
  ByteStreamWriter w = bytes_writer();
  manager.reset();
  // The writer does not keep the forwarder alive. The stream was never closed, so the error is
  // Internal and not AlreadyClosed.
  EXPECT_EQ(run(w.write(filled(1))).error(), StreamError::of(K::Internal));
}

// The host never completes: releasing the manager drops its pending call, and
// the interrupted write and every queued one fail with Internal.
TEST_F(WriterTest, ReleasedManagerDropsAHostCallThatNeverEnds) {
  ByteStreamWriter first = bytes_writer();
  ByteStreamWriter second = bytes_writer();
  // Holding starts only after both writers are open, since opening waits for the host to complete
  // the header.
  host->hold();
  auto a = async::spawn(async::core_runtime(), first.write(filled(1)));
  // Two headers and the first writer's chunk make three calls, so from here the host is holding
  // that chunk and the second write can get no further than the queue.
  wait_for_calls(3);
  auto b = async::spawn(async::core_runtime(), second.write(filled(1)));
  manager.reset();
  auto ra = test::block_on(async::core_runtime(), a.join());
  auto rb = test::block_on(async::core_runtime(), b.join());
  // The outer results tell whether the tasks could be joined; the results of the writes are inside
  // them.
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->error(), StreamError::of(K::Internal));
  EXPECT_EQ(rb->error(), StreamError::of(K::Internal));
  // Only the one pending host call is cancelled. The second write never became a host call, so the
  // total stays at three.
  EXPECT_EQ(host->cancelled(), 1);
  EXPECT_EQ(host->calls(), 3u);
}

}  // namespace
}  // namespace zv::ds
