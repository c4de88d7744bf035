// The incoming manager and its readers, driven by encoded packets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.h"
#include "base/deflate.h"
#include "base/log_capture.h"
#include "data_stream/incoming/inflater.h"
#include "data_stream/incoming/manager.h"
#include "fakes.h"
#include "incoming_fakes.h"

namespace zv::ds {
namespace {

using test::chunk_packet;
using test::HeaderSpec;
using test::IncomingFixture;
using test::trailer_packet;
using test::wait;
using Kind = StreamError::Kind;
using test::LogCapture;
using test::LogEntry;

// Every LogEntry these tests compare carries this target, and manager_logs filters on it. If the
// manager logged under another one, tests that expect entries would fail, while a check for no
// entries would pass without proving anything.
constexpr const char* kTarget = "zorvane_data_stream::incoming::manager";

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
// The i * 7 part alone repeats after 256 bytes, so two pieces lying a multiple of 256 apart would
// be equal. Adding i / 1000 shifts the pattern along the body, which lets a swapped or repeated
// piece show up in a comparison. At i = 1000 the sum is 7001, stored as 89.
std::vector<uint8_t> mixed_bytes(size_t n) {
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  return body;
}
// The result of deflate_raw is dereferenced without a check, so this is for input and levels that
// are known to compress. The temporary from bytes_of lives until the whole expression ends, which
// keeps its span valid during the call.
Bytes deflated(std::string_view s, int level = 6) { return Bytes::from_vector(*deflate_raw(bytes_of(s).span(), level)); }
// "abc" as a stored deflate block that is not the final one: every byte of the
// content comes out, yet the deflate stream has not ended.
Bytes unended_deflate_abc() { return bytes_of(std::string_view("\x00\x03\x00\xfc\xff" "abc", 8)); }

// Taking the entries also removes them from the capture, so a call sees just what was logged since
// the last take, and entries of other targets are lost with it. Flush the fixture first, or the
// packets' entries may not be there yet.
std::vector<LogEntry> manager_logs() {
  std::vector<LogEntry> out;
  for (auto& e : LogCapture::instance().take())
    if (e.target == kTarget) out.push_back(e);
  return out;
}

class IncomingTest : public ::testing::Test {
 protected:
  // The capture is one instance shared by all tests in the process, so entries left by an earlier
  // test are thrown away here. The fixture member is built before SetUp runs, so whatever its
  // construction logged goes too.
  void SetUp() override { LogCapture::instance().take(); }
  IncomingFixture f;
};

TEST_F(IncomingTest, SinglePacketStreamDeliversOneChunkAndNeverCounts) {
  // A HeaderSpec left at its defaults describes stream "s1" from "alice", named "file.bin", as the
  // expectations below show. Other tests rely on the same defaults.
  HeaderSpec s;
  s.total_length = 5;
  s.inline_content = bytes_of("hello");
  f.header(s);
  f.flush();
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice", "closed s1 alice"}));
  EXPECT_EQ(f.open_count(), 0u);
  auto r = f.delegate->bytes(0);
  // The first progress read is already {5, 5}: the content came with the header, so there is no
  // {0, 5} to see. After that value the progress ends, even though the reader still had content to
  // hand out.
  EXPECT_EQ(wait(r.next_progress()), (StreamProgress{5, 5}));
  EXPECT_EQ(*wait(r.next()), std::optional<Bytes>(bytes_of("hello")));
  EXPECT_EQ(*wait(r.next()), std::nullopt);
  EXPECT_EQ(wait(r.next_progress()), std::nullopt);
  EXPECT_EQ(r.info().name, "file.bin");
}

TEST_F(IncomingTest, SinglePacketOutcomes) {
  const std::string text(20000, 'x');
  struct Case {
    const char* name;
    std::optional<Bytes> content;
    bool compressed;
    std::optional<uint64_t> total;
    std::optional<Kind> error;  // none: the content arrives whole
    std::string expect;
  };
  // An absent total switches off the length check, so "plain" passes with no announcement. With
  // total 4, three bytes end as Incomplete and five as LengthExceeded. For compressed content the
  // total counts inflated bytes: 20000 for the text, not the size of its deflate form.
  const std::vector<Case> cases = {
      {"empty", Bytes(), false, 0, std::nullopt, ""},
      {"plain", bytes_of("abc"), false, std::nullopt, std::nullopt, "abc"},
      {"compressed", deflated(text), true, 20000, std::nullopt, text},
      {"shorter than announced", bytes_of("abc"), false, 4, Kind::Incomplete, ""},
      {"longer than announced", bytes_of("abcde"), false, 4, Kind::LengthExceeded, ""},
      {"compressed longer than announced", deflated(text), true, 100, Kind::LengthExceeded, ""},
      {"compressed not deflate", bytes_of("\xff\xff\xff"), true, std::nullopt, Kind::Decompression, ""},
      {"compressed cut short", deflated(text).slice(0, 20), true, std::nullopt, Kind::Decompression, ""},
      {"compressed, all announced bytes but the deflate stream not ended", unended_deflate_abc(), true, 3,
       Kind::Decompression, ""},
  };
  // The counter gives both the stream id and the index of the reader. This works because each case
  // opens a reader, including those whose content is refused; a case that opened none would shift
  // all later ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderSpec s;
    s.id = "c" + std::to_string(n);
    s.inline_content = c.content;
    s.compression = c.compressed ? 1 : 0;
    s.total_length = c.total;
    f.header(s);
    f.flush();
    auto r = f.delegate->bytes(n++);
    auto all = wait(r.read_all());
    if (c.error) {
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().kind, *c.error);
    } else {
      ASSERT_TRUE(all.ok()) << all.error().display();
      EXPECT_EQ(all->view(), c.expect);
    }
  }
  EXPECT_EQ(f.open_count(), 0u);
}

TEST_F(IncomingTest, InlineContentAboveTheCapIsRefused) {
  // With a cap of 4, the five bytes of "hello" are one too many. The second header is measured by
  // its inflated size of 100. Both still open a reader, and the refusal arrives through read_all.
  IncomingFixture small(4);
  HeaderSpec s;
  s.inline_content = bytes_of("hello");
  small.header(s);
  s.id = "z";
  s.compression = 1;
  s.inline_content = deflated(std::string(100, 'a'));
  small.header(s);
  small.flush();
  EXPECT_EQ(wait(small.delegate->bytes(0).read_all()).error().kind, Kind::PayloadTooLarge);
  EXPECT_EQ(wait(small.delegate->bytes(1).read_all()).error().kind, Kind::PayloadTooLarge);
}

TEST_F(IncomingTest, DuplicateChunkIsDroppedWithAWarning) {
  f.header(HeaderSpec{});
  // The repeated index 1 carries "B" instead of "b", so the joined result tells which copy was
  // kept: the one that came first. The duplicate does not fail the stream, and index 2 is still
  // the next one accepted.
  for (auto [i, t] : std::vector<std::pair<int, const char*>>{{0, "a"}, {1, "b"}, {1, "B"}, {2, "c"}})
    f.send(chunk_packet("alice", "s1", i, t));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all())->view(), "abc");
  EXPECT_EQ(manager_logs(), (std::vector<LogEntry>{{log::Level::Warn, kTarget, "Dropping duplicate chunk 1 for stream 's1'"}}));
}

TEST_F(IncomingTest, GapFailsWithMissedChunkAfterTheChunksBefore) {
  f.header(HeaderSpec{});
  f.send(chunk_packet("alice", "s1", 0, "a"));
  f.send(chunk_packet("alice", "s1", 1, "b"));
  // After 0 and 1 the stream expects index 2, so 3 reveals a hole that cannot be filled later. The
  // stream closes on this packet, with no trailer sent.
  f.send(chunk_packet("alice", "s1", 3, "d"));
  f.flush();
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice", "closed s1 alice"}));
  EXPECT_EQ(f.open_count(), 0u);
  // read_all gives the error, not the two chunks.
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all()).error().kind, Kind::MissedChunk);
}

TEST_F(IncomingTest, AnnouncedLengthIsEnforced) {
  HeaderSpec s;
  s.total_length = 10;
  f.header(s);
  f.send(chunk_packet("alice", "s1", 0, "123456"));
  // The running total would become 6 + 6 = 12, over the announced 10, so the second chunk fails
  // the stream as it arrives. The first six bytes were within the limit and stay readable.
  f.send(chunk_packet("alice", "s1", 1, "123456"));
  s.id = "s2";
  f.header(s);
  f.send(chunk_packet("alice", "s2", 0, "123456"));
  // Too few bytes can be judged only when the sender says it is done: s2 has 6 of 10 at its
  // trailer, which makes it Incomplete.
  f.send(trailer_packet("alice", "s2"));
  f.flush();
  auto first = f.delegate->bytes(0);
  // Reading chunk by chunk shows what read_all hides: the good chunk, then the error, then a
  // normal end.
  EXPECT_EQ(*wait(first.next()), std::optional<Bytes>(bytes_of("123456")));
  EXPECT_EQ(wait(first.next()).error().kind, Kind::LengthExceeded);
  EXPECT_EQ(*wait(first.next()), std::nullopt);  // each error once, then the end
  EXPECT_EQ(wait(f.delegate->bytes(1).read_all()).error().kind, Kind::Incomplete);
}

TEST_F(IncomingTest, UncompressedChunksPastTheCapFail) {
  // No length is announced here, so the cap is the one limit left: 3 + 3 = 6 passes 5 on the
  // second chunk.
  IncomingFixture small(5);
  small.header(HeaderSpec{});
  small.send(chunk_packet("alice", "s1", 0, "abc"));
  small.send(chunk_packet("alice", "s1", 1, "def"));
  small.flush();
  EXPECT_EQ(wait(small.delegate->bytes(0).read_all()).error().kind, Kind::PayloadTooLarge);
}

TEST_F(IncomingTest, TrailerMergesAttributesThenEndsOrFails) {
  HeaderSpec s;
  s.attributes = {{"a", "1"}, {"b", "2"}};
  f.header(s);
  s.id = "s2";
  f.header(s);
  f.send(chunk_packet("alice", "s1", 0, "x"));
  // The flush makes sure the header has been handled and the trailer has not been sent, so the
  // next check sees the attributes as the header gave them.
  f.flush();
  auto ok = f.delegate->bytes(0);
  EXPECT_EQ(ok.info().attributes, (AttributeMap{{"a", "1"}, {"b", "2"}}));
  // The empty reason means a normal end. The merge works by key: a keeps "1", b goes from "2" to
  // "3", and c is added.
  f.send(trailer_packet("alice", "s1", "", {{"b", "3"}, {"c", "4"}}));
  // A reason that is not empty turns the trailer into a failure with that text, yet its attributes
  // are still merged.
  f.send(trailer_packet("alice", "s2", "sender gave up", {{"why", "tired"}}));
  f.flush();
  EXPECT_EQ(wait(ok.read_all())->view(), "x");
  // The reader was obtained before the trailer came, so info() has to show the stream's current
  // attributes and not a snapshot taken at opening.
  EXPECT_EQ(ok.info().attributes, (AttributeMap{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  auto failed = f.delegate->bytes(1);
  auto e = wait(failed.read_all()).error();
  EXPECT_EQ(e, StreamError::abnormal_end("sender gave up"));
  EXPECT_EQ(failed.info().attributes.at("why"), "tired");
}

TEST_F(IncomingTest, EncryptionTypeComparedIsTheOneThePacketArrivedUnder) {
  HeaderSpec s;
  s.own_encryption_type = EncryptionType::Gcm;  // the header's own field does not count
  f.header(s, EncryptionType::None);
  f.send(chunk_packet("alice", "s1", 0, "a"), EncryptionType::None);
  // The stream was opened under None, so this chunk fails it, although the type matches the one
  // written in the header's own field. Chunk 0 came under the right type and is still delivered.
  f.send(chunk_packet("alice", "s1", 1, "b"), EncryptionType::Gcm);
  s.id = "s2";
  f.header(s, EncryptionType::Custom);
  // Trailers are compared as well as chunks. If they were not, this stream would end normally and
  // read back as empty.
  f.send(trailer_packet("alice", "s2"), EncryptionType::None);
  f.flush();
  auto r = f.delegate->bytes(0);
  EXPECT_EQ(r.info().encryption_type, EncryptionType::None);
  EXPECT_EQ(*wait(r.next()), std::optional<Bytes>(bytes_of("a")));
  auto e = wait(r.next()).error();
  EXPECT_EQ(e, StreamError::encryption_mismatch(EncryptionType::None, EncryptionType::Gcm));
  EXPECT_EQ(e.display(), "encryption type mismatch: expected None, received Gcm");
  EXPECT_EQ(wait(f.delegate->bytes(1).read_all()).error(),
            StreamError::encryption_mismatch(EncryptionType::Custom, EncryptionType::None));
}

TEST_F(IncomingTest, HeadersThatOpenNothing) {
  HeaderSpec unknown;
  unknown.id = "u";
  unknown.compression = 2;
  HeaderSpec negative;
  negative.id = "n";
  negative.compression = -1;  // read unsigned: not "none"
  // Without a content header nothing says whether the stream is bytes or text, so no reader can be
  // opened for it. This is logged as an error, while an unknown compression value is a warning.
  HeaderSpec bare;
  bare.id = "b";
  bare.no_content_header = true;
  f.header(unknown);
  f.header(negative);
  f.header(bare);
  f.header(HeaderSpec{});
  // The second header is refused and the first stream is left alone: the delegate sees one opening
  // and no close, and one stream remains open at the end.
  f.header(HeaderSpec{});  // the same stream again
  f.flush();
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice"}));
  EXPECT_EQ(manager_logs(),
            (std::vector<LogEntry>{
                {log::Level::Warn, kTarget, "Stream 'u' received with an unrecognized compression type, dropping"},
                {log::Level::Warn, kTarget, "Stream 'n' received with an unrecognized compression type, dropping"},
                {log::Level::Error, kTarget, "Invalid header: incoming header was invalid"},
                {log::Level::Error, kTarget, "Stream 's1' already open"},
            }));
  EXPECT_EQ(f.open_count(), 1u);
}

TEST_F(IncomingTest, AStreamIdCanBeReusedOnceItsStreamEnded) {
  f.header(HeaderSpec{});
  f.send(chunk_packet("alice", "s1", 0, "first"));
  f.send(trailer_packet("alice", "s1"));
  // There is no flush before the id is used again. The test needs packets handled in the order
  // they were sent, so that the trailer has freed "s1" when this header comes. Otherwise the
  // header would be refused as already open.
  f.header(HeaderSpec{});
  f.send(chunk_packet("alice", "s1", 0, "second"));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  // The first reader is read after the second stream has run its course under the same id, so its
  // content must belong to the stream it was opened for and not be looked up by id.
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all())->view(), "first");
  EXPECT_EQ(wait(f.delegate->bytes(1).read_all())->view(), "second");
}

TEST_F(IncomingTest, HeaderAboveTheCapOpensThenFails) {
  HeaderSpec s;
  // The announcement alone fails the stream, with no chunk sent. The value does not fit in 32
  // bits: cut down to them it would read as 1,705,032,704.
  s.total_length = 6'000'000'000;
  f.header(s);
  f.flush();
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice", "closed s1 alice"}));
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all()).error().kind, Kind::PayloadTooLarge);
  EXPECT_EQ(f.open_count(), 0u);
}

TEST_F(IncomingTest, SendersUsingOneStreamIdStayApart) {
  HeaderSpec a;
  HeaderSpec b;
  b.sender = "bob";
  f.header(a);
  f.header(b);
  f.send(chunk_packet("alice", "s1", 0, "from alice"));
  f.send(chunk_packet("bob", "s1", 0, "from bob"));
  // Index 1 is exactly what alice's stream expects next. If streams were found by id alone,
  // "forged" would be taken and her "!" dropped as a duplicate. The lookup therefore has to use
  // sender and id together.
  f.send(chunk_packet("mallory", "s1", 1, "forged"));  // no stream of mallory's: dropped
  f.send(trailer_packet("bob", "s1", "bob stopped"));
  f.send(chunk_packet("alice", "s1", 1, "!"));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all())->view(), "from alice!");
  EXPECT_EQ(wait(f.delegate->bytes(1).read_all()).error(), StreamError::abnormal_end("bob stopped"));
}

TEST_F(IncomingTest, AbortsFailTheirStreams) {
  // bob's streams sit between those of senders sorting before and after him.
  const std::vector<std::string> senders = {"alice", "bob", "carol"};
  for (const std::string& sender : senders) {
    HeaderSpec s;
    s.sender = sender;
    f.header(s);
    s.id = "s2";
    f.header(s);
  }
  // The abort is a direct call on the manager, not a packet, and it must leave the other senders'
  // streams usable: alice and carol go on sending right after it.
  f.manager.abort_streams_from("bob");
  for (const char* sender : {"alice", "carol"}) {
    f.send(chunk_packet(sender, "s1", 0, std::string("still here: ") + sender));
    f.send(trailer_packet(sender, "s1"));
  }
  f.flush();
  // Six streams were opened. Two of bob's were aborted and two ended by trailer, which leaves s2
  // of alice and s2 of carol.
  EXPECT_EQ(f.open_count(), 2u);
  const StreamError gone = StreamError::abnormal_end("Participant bob unexpectedly disconnected in the middle of sending data");
  // Opened in order: alice s1, s2, bob s1, s2, carol s1, s2.
  EXPECT_EQ(wait(f.delegate->bytes(2).read_all()).error(), gone);
  EXPECT_EQ(wait(f.delegate->bytes(3).read_all()).error(), gone);
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all())->view(), "still here: alice");
  EXPECT_EQ(wait(f.delegate->bytes(4).read_all())->view(), "still here: carol");
  // Only the two streams still open can fail now. Those that ended earlier keep their own result
  // and get no second close, which the count of six closes at the end confirms.
  f.manager.abort_all_streams();
  f.flush();
  EXPECT_EQ(f.open_count(), 0u);
  const StreamError closed = StreamError::abnormal_end("Data stream connection closed");
  EXPECT_EQ(wait(f.delegate->bytes(1).read_all()).error(), closed);
  EXPECT_EQ(wait(f.delegate->bytes(5).read_all()).error(), closed);
  // One close per stream, after its open.
  auto events = f.delegate->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("closed"); }), 6);
}

TEST_F(IncomingTest, ReleasingTheManagerEndsOpenStreams) {
  auto delegate = std::make_shared<test::RecordingDelegate>();
  // The optional lets the test destroy the manager at a chosen moment while the delegate and a
  // reader live on.
  std::optional<IncomingManager> m(std::in_place, delegate);
  HeaderSpec s;
  m->handle_packet_received(test::header_packet(s), EncryptionType::None);
  // This manager is not run by the fixture, so there is no flush to call. Waiting for the event
  // guarantees that the stream is open before the manager goes; without it there might be no
  // reader to fetch.
  ASSERT_TRUE(delegate->wait_logged("opened s1 alice"));
  auto r = delegate->bytes(0);
  m.reset();
  EXPECT_EQ(wait(r.read_all()).error(), StreamError::abnormal_end("Data stream connection closed"));
}

TEST_F(IncomingTest, PerSenderLimitOfOpenStreams) {
  // These headers bring alice exactly to the limit and all of them are accepted, so the next one
  // is the first over it.
  for (size_t i = 0; i < MAX_OPEN_STREAMS_PER_SENDER; ++i) {
    HeaderSpec s;
    s.id = "s" + std::to_string(i);
    f.header(s);
  }
  HeaderSpec extra;
  extra.id = "extra";
  f.header(extra);
  HeaderSpec other;
  other.sender = "bob";
  f.header(other);
  f.flush();
  // The one added to the limit is bob's stream: he has his own allowance, and alice's extra header
  // opened nothing.
  EXPECT_EQ(f.open_count(), MAX_OPEN_STREAMS_PER_SENDER + 1);
  auto logs = manager_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (LogEntry{log::Level::Warn, kTarget, "Stream 'extra' dropped: too many open streams from 'alice'"}));
  // A stream that ends makes room again.
  f.send(trailer_packet("alice", "s0"));
  // The trailer for "s0" is handled first and frees a place, so the header refused before is
  // accepted now. The count stays the same, one stream out and one in. The log is empty because
  // the earlier manager_logs call already took the warning.
  f.header(extra);
  f.flush();
  EXPECT_EQ(f.open_count(), MAX_OPEN_STREAMS_PER_SENDER + 1);
  EXPECT_TRUE(manager_logs().empty());
}

TEST_F(IncomingTest, FailedDelegateCallsAreLoggedAndTheForwarderGoesOn) {
  // Both delegate calls of this stream fail, the opening and the close. The second warning proves
  // that the first exception neither stopped the forwarder nor cancelled the close event.
  f.delegate->throw_next(2);
  f.header(HeaderSpec{});
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  auto logs = manager_logs();
  EXPECT_EQ(logs, (std::vector<LogEntry>{{log::Level::Warn, kTarget, "on_byte_stream_opened failed: host refused"},
                                         {log::Level::Warn, kTarget, "on_stream_closed failed: host refused"}}));
}

// ---- what a stream keeps of its packets ----

// A chunk's content stays a slice of its packet when it is most of the packet
// (no copy on receipt, and a stream of one chunk reads back as that slice); a
// small content in a large packet is copied out so the packet can go.
TEST_F(IncomingTest, ChunksStaySlicesOfTheirPacketsOnlyWhenTheyAreMostOfIt) {
  struct Case {
    size_t content, iv;
    bool shared;
  };
  // The iv only makes the packet bigger. With 100 content bytes beside 200,000 others, or content
  // that is about a third of its packet, keeping a slice would hold on to far more memory than the
  // content needs, so a copy is expected.
  const Case cases[] = {
      {STREAM_CHUNK_SIZE, 0, true},
      {STREAM_CHUNK_SIZE, 12, true},
      {3000, 0, true},
      {100, 200'000, false},
      {STREAM_CHUNK_SIZE, 2 * STREAM_CHUNK_SIZE, false},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(::testing::Message() << c.content << " + iv " << c.iv);
    HeaderSpec s;
    s.id = "c" + std::to_string(n);
    f.header(s);
    proto::Chunk chunk;
    chunk.stream_id = s.id;
    chunk.content = Bytes::from_vector(mixed_bytes(c.content));
    if (c.iv) chunk.iv = Bytes::from_vector(std::vector<uint8_t>(c.iv, 0x11));
    proto::DataPacket p;
    p.participant_identity = "alice";
    p.value = proto::DataPacket::Value::Chunk{chunk};
    // The encoded packet is kept here so that its storage can be compared with what the reader
    // returns. The comparison works because the stream has one chunk, which read_all passes on
    // without joining.
    const Bytes packet = proto::encode(p);
    f.send(packet);
    f.send(trailer_packet("alice", s.id));
    f.flush();
    auto all = wait(f.delegate->bytes(n).read_all());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, chunk.content);
    EXPECT_EQ(all->shares_storage_with(packet), c.shared);
  }
}

TEST_F(IncomingTest, LargePlainStreamsChunksAreSlicesOfTheirPackets) {
  f.header(HeaderSpec{});
  // The packets must be the same buffers that were sent and must outlive the loop below, since the
  // check is about shared storage and not about equal bytes.
  std::vector<Bytes> packets;
  for (uint64_t i = 0; i < 4; ++i) {
    packets.push_back(chunk_packet("alice", "s1", i, Bytes::from_vector(mixed_bytes(STREAM_CHUNK_SIZE))));
    f.send(packets.back());
  }
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  auto r = f.delegate->bytes(0);
  for (const Bytes& packet : packets) {
    auto c = wait(r.next());
    ASSERT_TRUE(c.ok() && *c);
    EXPECT_EQ((*c)->size(), STREAM_CHUNK_SIZE);
    EXPECT_TRUE((*c)->shares_storage_with(packet));
  }
  EXPECT_EQ(*wait(r.next()), std::nullopt);
}

// An empty chunk carries nothing to read: it moves the index and is not queued,
// so a run of them holds no memory.
TEST_F(IncomingTest, EmptyPlainChunksMoveTheIndexOnly) {
  f.header(HeaderSpec{});
  f.send(chunk_packet("alice", "s1", 0, "a"));
  f.send(chunk_packet("alice", "s1", 1, ""));
  // Index 2 is accepted only because the empty chunk 1 moved the expected index on. Had it been
  // skipped altogether, this chunk would fail as MissedChunk.
  f.send(chunk_packet("alice", "s1", 2, "b"));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  auto r = f.delegate->bytes(0);
  EXPECT_EQ(*wait(r.next()), std::optional<Bytes>(bytes_of("a")));
  EXPECT_EQ(*wait(r.next()), std::optional<Bytes>(bytes_of("b")));
  EXPECT_EQ(*wait(r.next()), std::nullopt);
}

// ---- compressed streams ----

TEST_F(IncomingTest, CompressedChunksAreOrderedAndDuplicatesDropped) {
  const std::string text = test::corpus_text(60000);
  Bytes z = deflated(text);
  HeaderSpec s;
  s.text = true;
  s.compression = 1;
  // The announced length is that of the text after inflating. The compressed size would make the
  // stream fail as too long.
  s.total_length = text.size();
  f.header(s);
  const size_t half = z.size() / 2;
  f.send(chunk_packet("alice", "s1", 0, z.slice(0, half)));
  // The repeat has to be dropped before it reaches the inflater, which keeps state from chunk to
  // chunk: the same compressed bytes fed twice would spoil the deflate stream.
  f.send(chunk_packet("alice", "s1", 0, z.slice(0, half)));
  f.send(chunk_packet("alice", "s1", 1, z.slice(half)));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  auto r = f.delegate->text(0);
  EXPECT_EQ(*wait(r.read_all()), text);
  EXPECT_EQ(manager_logs(),
            (std::vector<LogEntry>{{log::Level::Warn, kTarget, "Dropping duplicate chunk 0 for compressed stream 's1'"}}));
}

TEST_F(IncomingTest, CompressedStreamFailures) {
  const std::string text = test::corpus_text(40000);
  Bytes z = deflated(text);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Bytes>> chunks;
    bool text;
    Kind error;
    std::optional<uint64_t> total = std::nullopt;
  };
  // The two text cases fail at different moments. The byte 0xff cannot occur in UTF-8, so it is
  // refused once inflated. The bytes e2 82 are a valid start of a three-byte character and become
  // an error only when the stream ends without the third.
  const std::vector<Case> cases = {
      {"first chunk not 0", {{1, z}}, false, Kind::MissedChunk},
      {"gap", {{0, z.slice(0, 100)}, {2, z.slice(100)}}, false, Kind::MissedChunk},
      {"not deflate", {{0, bytes_of("\xff\xfe\xfd")}}, false, Kind::Decompression},
      {"trailer before the deflate stream ended", {{0, z.slice(0, z.size() - 10)}}, false, Kind::Decompression},
      {"all announced bytes, then the trailer before the deflate stream ended", {{0, unended_deflate_abc()}}, false,
       Kind::Decompression, 3},
      {"data after the deflate stream", {{0, z}, {1, bytes_of("x")}}, false, Kind::Decompression},
      {"invalid text", {{0, deflated("ok \xff no")}}, true, Kind::Utf8},
      {"text ends inside a character", {{0, deflated("ok \xe2\x82")}}, true, Kind::Utf8},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderSpec s;
    s.id = "c" + std::to_string(n);
    s.text = c.text;
    s.compression = 1;
    s.total_length = c.total;
    f.header(s);
    // All chunks and the trailer are sent even where an early chunk has already failed the stream.
    // The reader must keep the first error, whatever arrives afterwards.
    for (const auto& [i, content] : c.chunks) f.send(chunk_packet("alice", s.id, i, content));
    f.send(trailer_packet("alice", s.id));
    f.flush();
    // The reader opened is either text or bytes, as the header said, so the error is fetched from
    // whichever one is set.
    auto o = f.delegate->opened(n++);
    auto e = o.text ? wait(o.text->read_all()).error() : wait(o.bytes->read_all()).error();
    EXPECT_EQ(e.kind, c.error) << e.display();
  }
}

TEST_F(IncomingTest, InvalidCompressedTextFailsAtOnceWithoutWaitingForTheTrailer) {
  HeaderSpec s;
  s.text = true;
  s.compression = 1;
  f.header(s);
  f.send(chunk_packet("alice", "s1", 0, deflated("fine, then \xc0\xaf broken")));
  f.flush();  // no trailer: the chunk alone ends the stream
  EXPECT_EQ(f.open_count(), 0u);
  auto e = wait(f.delegate->text(0).read_all()).error();
  // The index counts inflated bytes: "fine, then " takes 0 to 10, so the bad byte 0xc0 stands at
  // 11. It can start no valid character, hence a sequence of one byte.
  EXPECT_EQ(e, StreamError::utf8("invalid utf-8 sequence of 1 bytes from index 11"));
}

TEST_F(IncomingTest, CompressedTextSplitInsideACharacterDeliversWholeCharacters) {
  // The first inflate step ends two bytes into the euro sign.
  std::string text(INFLATE_STEP_SIZE - 2, 'a');
  text += "\xe2\x82\xac and more";
  HeaderSpec s;
  s.text = true;
  s.compression = 1;
  f.header(s);
  f.send(chunk_packet("alice", "s1", 0, deflated(text)));
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  auto r = f.delegate->text(0);
  std::string joined;
  // The sizes are collected along with the text because equal text alone would not show how many
  // pieces it came in.
  std::vector<size_t> sizes;
  for (;;) {
    auto c = wait(r.next());
    ASSERT_TRUE(c.ok()) << c.error().display();
    if (!*c) break;
    sizes.push_back((*c)->size());
    joined += **c;
  }
  EXPECT_EQ(joined, text);
  // The chunk's output outgrows the first buffer, which moves whole, the
  // cut-off character with it: one piece.
  EXPECT_EQ(sizes, (std::vector<size_t>{text.size()}));
}

TEST_F(IncomingTest, CompressedBombIsStoppedAtTheStreamsLimit) {
  // One chunk of about 15 KB that inflates to 15 MB.
  Bytes bomb = deflated(std::string(15'000'000, '\0'), 9);
  // This guards the premise of the test: the packet itself is small, so only counting the inflated
  // bytes can stop it.
  ASSERT_LE(bomb.size(), 15000u);
  HeaderSpec announced;
  announced.compression = 1;
  announced.total_length = 1000;
  f.header(announced);
  f.send(chunk_packet("alice", "s1", 0, bomb));
  // The cap belongs to a fixture, so the second limit needs its own. The first stream breaks its
  // announced 1000 bytes and reports LengthExceeded; the second announced nothing, runs into the
  // cap and reports PayloadTooLarge.
  IncomingFixture capped(1'000'000);
  HeaderSpec unannounced;
  unannounced.compression = 1;
  capped.header(unannounced);
  capped.send(chunk_packet("alice", "s1", 0, bomb));
  f.flush();
  capped.flush();
  EXPECT_EQ(wait(f.delegate->bytes(0).read_all()).error().kind, Kind::LengthExceeded);
  EXPECT_EQ(wait(capped.delegate->bytes(0).read_all()).error().kind, Kind::PayloadTooLarge);
}

// ---- the inflater itself: how far it goes before it stops ----

TEST(StreamInflaterTest, StopsWithinOneStepOfItsLimit) {
  std::vector<uint8_t> zeros(15'000'000);
  auto bomb = *deflate_raw(zeros, 9);
  struct Case {
    uint64_t limit, cap;
    Kind error;
  };
  // The relation of the two numbers decides the error: a limit below the cap stands for an
  // announced length, while a limit equal to the cap means the cap itself was hit.
  for (auto c : {Case{1000, 5'000'000'000, Kind::LengthExceeded}, Case{1'000'000, 1'000'000, Kind::PayloadTooLarge}}) {
    StreamInflater inf(c.limit, c.cap, false);
    std::vector<Bytes> out;
    auto r = inf.write(bomb, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.error);
    // Output is counted as it is inflated, so the inflater may pass the limit by up to one step
    // before it notices. That is tiny beside the 15 MB the input holds.
    EXPECT_LE(inf.produced(), c.limit + INFLATE_STEP_SIZE);
    EXPECT_TRUE(out.empty());  // nothing of the failed input is handed out
  }
}

TEST(StreamInflaterTest, CarryHoldsOnlyACutOffCharacter) {
  const std::string text = "\xf0\x9f\x98\x80";  // one 4-byte character
  auto z = *deflate_raw(bytes_of(text + text).span());
  StreamInflater inf(1000, 1000, true);
  std::vector<Bytes> out;
  // Feed one compressed byte at a time; the carry never holds more than 3 bytes.
  for (uint8_t b : z) {
    // Single bytes force the inflater to keep its state between calls at every possible cut. A
    // four-byte character can be short by one byte at worst, which gives the bound of 3 on the
    // carry.
    ASSERT_TRUE(inf.write(std::span<const uint8_t>(&b, 1), out).ok());
    EXPECT_LE(inf.carry_size(), 3u);
  }
  std::string joined;
  for (auto& p : out) joined += p.view();
  EXPECT_EQ(joined, text + text);
  EXPECT_TRUE(inf.check_end().ok());
}

TEST(StreamInflaterTest, OutputAcrossBuffersStaysWholeAndInOrder) {
  // The output outgrows the first buffers; a character cut off at a buffer's
  // end moves to the next one.
  std::string text;
  // The growing number makes each unit longer over time, 4 bytes up to i = 9, 5 from i = 10 and 6
  // from i = 100. The characters therefore fall at changing offsets from a buffer's end.
  for (int i = 0; text.size() < 3 * StreamInflater::kFirstBuffer; ++i) text += "\xe2\x82\xac" + std::to_string(i);
  auto z = *deflate_raw(bytes_of(text).span());
  // The second limit equals the text's size, so reaching the limit exactly must still succeed;
  // only going past it is an error.
  for (uint64_t limit : {uint64_t{5'000'000'000}, uint64_t{text.size()}}) {
    StreamInflater inf(limit, 5'000'000'000, true);
    std::vector<Bytes> out;
    for (size_t at = 0; at < z.size(); at += 777)
      ASSERT_TRUE(inf.write(std::span(z).subspan(at, std::min<size_t>(777, z.size() - at)), out).ok());
    EXPECT_TRUE(inf.check_end().ok());
    EXPECT_EQ(join_bytes(out).view(), text) << limit;
  }
}

TEST(StreamInflaterTest, AStreamsOutputStaysOneAllocation) {
  // Whatever the limit (a small one buys an exact buffer, a large one a
  // reservation) and however the input is cut, the output joins without a copy.
  const std::vector<uint8_t> body = mixed_bytes(3 * StreamInflater::kMaxBuffer);
  const auto z = *deflate_raw(body, 6);
  // The limit is either far above the output or exactly its size, and the feed is the number of
  // compressed bytes per write. A feed of z.size() hands over everything in one call.
  struct Case {
    uint64_t limit;
    size_t feed;
  } cases[] = {{5'000'000'000, z.size()}, {5'000'000'000, 15'000}, {body.size(), 15'000}, {body.size(), 777}};
  for (const Case& c : cases) {
    StreamInflater inf(c.limit, 5'000'000'000, false);
    std::vector<Bytes> out;
    for (size_t at = 0; at < z.size(); at += c.feed)
      ASSERT_TRUE(inf.write(std::span(z).subspan(at, std::min(c.feed, z.size() - at)), out).ok());
    ASSERT_TRUE(inf.check_end().ok());
    // Joining pieces that lie next to each other in one allocation needs no copy. A copy would
    // land in new storage and no longer share with the first piece, which is what the last check
    // in this loop looks for.
    const Bytes all = join_bytes(out);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), all.begin(), all.end())) << c.limit << " " << c.feed;
    // The first write fills the first buffer, which moves whole.
    EXPECT_TRUE(all.shares_storage_with(out.front())) << c.limit << " " << c.feed;
  }
  // A stream that fits a small exact buffer does not reserve.
  const std::vector<uint8_t> small = mixed_bytes(100'000);
  StreamInflater inf(small.size(), 5'000'000'000, false);
  std::vector<Bytes> out;
  const auto zs = *deflate_raw(small, 6);
  // The loop takes reservations until none is left, and the vector keeps them in use during the
  // write. One piece of output then shows that an ordinary buffer held all 100,000 bytes.
  std::vector<Bytes> held;
  while (auto r = Bytes::reserved(4096)) held.push_back(std::move(r->bytes));
  ASSERT_TRUE(inf.write(zs, out).ok());
  EXPECT_EQ(out.size(), 1u);
}

TEST(StreamInflaterTest, WithoutReservationsBuffersDoubleUpToTheLargest) {
  std::vector<Bytes> held;
  while (auto r = Bytes::reserved(4096)) held.push_back(std::move(r->bytes));
  // Written at once, the output comes out one piece per buffer, so the pieces
  // show the buffers: a large announced length does not buy a large one.
  const size_t total = 3 * StreamInflater::kMaxBuffer;
  const std::vector<uint8_t> body = mixed_bytes(total);
  auto z = *deflate_raw(body, 6);
  // With F for the first buffer's size, the expected pieces are F + 2F = 3F, then 4F, 8F and so
  // on, doubling until the largest size is reached and then staying there.
  std::vector<size_t> expected;
  for (size_t left = total, size = StreamInflater::kFirstBuffer * 2; left > 0; size = std::min(size * 2, StreamInflater::kMaxBuffer)) {
    // The first buffer moved whole into the second.
    const size_t room = expected.empty() ? StreamInflater::kFirstBuffer + size : size;
    // The last piece holds only what remains, so it may be smaller than its buffer.
    expected.push_back(std::min(room, left));
    left -= expected.back();
  }
  // The same list of pieces is expected for each limit, even for one equal to the output. Buffer
  // sizes must follow the bytes produced and not the length announced.
  for (uint64_t limit : {uint64_t{5'000'000'000}, uint64_t{4'000'000'000}, uint64_t{total}}) {
    StreamInflater inf(limit, 5'000'000'000, false);
    std::vector<Bytes> out;
    // The whole input goes in with one call on purpose. Several writes could hand out partly
    // filled buffers, and the pieces would no longer match the buffer sizes.
    ASSERT_TRUE(inf.write(z, out).ok());
    std::vector<size_t> sizes;
    for (const Bytes& p : out) sizes.push_back(p.size());
    EXPECT_EQ(sizes, expected) << limit;
    const Bytes all = join_bytes(out);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), all.begin(), all.end())) << limit;
  }
}

// ---- readers ----

TEST_F(IncomingTest, ProgressStartsAtZeroThenFollowsTheChunks) {
  HeaderSpec s;
  s.total_length = 6;
  f.header(s);
  f.flush();
  auto r = f.delegate->bytes(0);
  // This has to be read before any chunk is sent, or the starting value would be merged into a
  // later one and lost.
  EXPECT_EQ(wait(r.next_progress()), (StreamProgress{0, 6}));
  f.send(chunk_packet("alice", "s1", 0, "abc"));
  f.send(chunk_packet("alice", "s1", 1, "def"));
  f.flush();
  // The two updates are merged into the latest.
  EXPECT_EQ(wait(r.next_progress()), (StreamProgress{6, 6}));
  f.send(trailer_packet("alice", "s1"));
  // No flush is needed here, because the call itself waits until the trailer has ended the stream.
  EXPECT_EQ(wait(r.next_progress()), std::nullopt);
}

TEST_F(IncomingTest, CloseWakesPendingCallsAndEndsTheStreamOnce) {
  f.header(HeaderSpec{});
  f.flush();
  auto r = f.delegate->bytes(0);
  // The starting value is taken first so that the later progress call has nothing to return and
  // really has to wait.
  EXPECT_TRUE(wait(r.next_progress()).has_value());
  auto pending = async::spawn(async::core_runtime(), r.next());
  auto progress = async::spawn(async::core_runtime(), r.next_progress());
  r.close();
  EXPECT_EQ((*wait(pending.join())).error().kind, Kind::AlreadyClosed);
  // Closing ends the progress quietly, while reads report an error. That error comes back on each
  // later read, unlike a stream's own failure, which is given once.
  EXPECT_EQ(*wait(progress.join()), std::nullopt);
  EXPECT_EQ(wait(r.next()).error().kind, Kind::AlreadyClosed);
  EXPECT_EQ(wait(r.read_all()).error().kind, Kind::AlreadyClosed);
  r.close();
  // The old stream must be gone before its id is used again; otherwise the new header could be
  // refused as already open.
  ASSERT_TRUE(f.delegate->wait_logged("closed s1 alice"));
  // The stream is gone: its id opens a new stream, and closing the old reader
  // again touches nothing.
  f.header(HeaderSpec{});
  f.flush();
  // The new stream has the same sender and id as the old one. The old reader's close must not
  // reach it, so the stream stays open and no further close event appears.
  r.close();
  f.flush();
  EXPECT_EQ(f.open_count(), 1u);
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice", "closed s1 alice", "opened s1 alice"}));
}

// A read_all that waits while chunks arrive gets them all at the end, or
// AlreadyClosed when its reader is closed first.
TEST_F(IncomingTest, PendingReadAllEndsWithTheStreamOrItsClose) {
  for (bool close_first : {false, true}) {
    // Each round uses "s1" and reader 0, so it gets a fixture of its own with nothing left from
    // the round before.
    IncomingFixture g;
    g.header(HeaderSpec{});
    g.flush();
    auto r = g.delegate->bytes(0);
    // The task is started before any chunk is sent, and it must not finish with "ab" or "abcd"
    // while the stream is open. Only the close or the trailer settles it.
    auto all = async::spawn(async::core_runtime(), r.read_all());
    g.send(chunk_packet("alice", "s1", 0, "ab"));
    g.send(chunk_packet("alice", "s1", 1, "cd"));
    g.flush();
    if (close_first) {
      r.close();
      EXPECT_EQ((*wait(all.join())).error().kind, Kind::AlreadyClosed);
    } else {
      g.send(trailer_packet("alice", "s1"));
      EXPECT_EQ((*wait(all.join()))->view(), "abcd");
    }
  }
}

TEST_F(IncomingTest, CloseWinsOverChunksAlreadyQueued) {
  f.header(HeaderSpec{});
  f.send(chunk_packet("alice", "s1", 0, "data"));
  f.flush();
  auto r = f.delegate->bytes(0);
  // The flush above guarantees that the chunk is already queued, so the close discards data that a
  // read would have returned.
  r.close();
  EXPECT_EQ(wait(r.next()).error().kind, Kind::AlreadyClosed);
  EXPECT_EQ(wait(r.read_all()).error().kind, Kind::AlreadyClosed);
}

TEST_F(IncomingTest, ClosingAReaderAfterItsStreamEndedEmitsNothing) {
  f.header(HeaderSpec{});
  f.send(trailer_packet("alice", "s1"));
  f.flush();
  f.delegate->bytes(0).close();
  // The flush gives a second close event the chance to show up before the events are compared.
  f.flush();
  EXPECT_EQ(f.delegate->events(), (std::vector<std::string>{"opened s1 alice", "closed s1 alice"}));
}

TEST_F(IncomingTest, InvalidTextChunkFailsTheReaderAndTheNextPacketEndsTheStream) {
  HeaderSpec s;
  s.text = true;
  f.header(s);
  f.send(chunk_packet("alice", "s1", 0, "good"));
  // For plain text the check is made when the chunk is read, not when it arrives. That is why
  // "queued" is still accepted and delivered after the error, whereas compressed text fails while
  // it is being received.
  f.send(chunk_packet("alice", "s1", 1, "\xff"));
  f.send(chunk_packet("alice", "s1", 2, "queued"));
  f.flush();
  auto r = f.delegate->text(0);
  EXPECT_EQ(*wait(r.next()), std::optional<std::string>("good"));
  EXPECT_EQ(wait(r.next()).error(), StreamError::utf8("invalid utf-8 sequence of 1 bytes from index 0"));
  EXPECT_EQ(*wait(r.next()), std::optional<std::string>("queued"));
  // The failed read does not close the stream by itself. The manager learns of it only when it
  // tries to deliver the next packet, and that packet's content is not passed on.
  EXPECT_EQ(f.open_count(), 1u);
  f.send(chunk_packet("alice", "s1", 3, "more"));
  ASSERT_TRUE(f.delegate->wait_logged("closed s1 alice"));
  EXPECT_EQ(*wait(r.next()), std::nullopt);
}

TEST_F(IncomingTest, DroppedReaderEndsItsStreamAtTheNextDelivery) {
  f.header(HeaderSpec{});
  f.flush();
  // Dropping the readers tells the manager nothing at once, so the stream stays open until the
  // chunk below finds no one to take it. No trailer is needed.
  f.delegate->drop_readers();
  f.send(chunk_packet("alice", "s1", 0, "nobody reads this"));
  ASSERT_TRUE(f.delegate->wait_logged("closed s1 alice"));
  EXPECT_EQ(f.open_count(), 0u);
}

TEST_F(IncomingTest, TextInfoCarriesTheHeader) {
  proto::Header h;
  h.stream_id = "t";
  h.timestamp = 99;
  h.topic = "chat";
  h.mime_type = "text/plain";
  proto::TextHeader th;
  th.operation_type = OperationType::Reaction;
  th.version = 3;
  th.reply_to_stream_id = "r";
  th.attached_stream_ids = {"x", "y"};
  th.generated = true;
  h.content_header = proto::Header::ContentHeader::TextHeader{th};
  proto::DataPacket p;
  p.participant_identity = "alice";
  p.value = proto::DataPacket::Value::Header{h};
  f.send(proto::encode(p), EncryptionType::Gcm);
  f.flush();
  // Fields not set here keep their defaults, so the comparison also checks that the header's
  // absent values, such as attributes, are not filled with something else.
  TextStreamInfo want;
  want.id = "t";
  want.topic = "chat";
  want.timestamp_ms = 99;
  want.mime_type = "text/plain";
  want.operation_type = OperationType::Reaction;
  want.version = 3;
  want.reply_to_stream_id = "r";
  want.attached_stream_ids = {"x", "y"};
  want.generated = true;
  want.encryption_type = EncryptionType::Gcm;
  EXPECT_EQ(f.delegate->text(0).info(), want);
}

TEST_F(IncomingTest, AnOperationTypeThatNamesNoCaseReadsAsCreate) {
  const int32_t unknown[] = {-1, 4, 99};
  for (size_t i = 0; i < std::size(unknown); ++i) {
    proto::Header h;
    h.stream_id = "t" + std::to_string(i);
    proto::TextHeader th;
    // The cast puts the raw number into the packet, values outside the named cases included, so
    // the test exercises how the receiving side reads it.
    th.operation_type = static_cast<OperationType>(unknown[i]);
    h.content_header = proto::Header::ContentHeader::TextHeader{th};
    proto::DataPacket p;
    p.participant_identity = "alice";
    p.value = proto::DataPacket::Value::Header{h};
    f.send(proto::encode(p));
    f.flush();
    EXPECT_EQ(f.delegate->text(i).info().operation_type, OperationType::Create) << unknown[i];
  }
}

TEST_F(IncomingTest, PacketsWithoutAStreamMessageAreIgnored) {
  // These bytes do not parse as a packet at all, while the next one is well formed but carries a
  // chat message. Both must pass without opening a stream.
  f.send(bytes_of("\xff\xff\xff"));
  proto::DataPacket p;
  p.value = proto::DataPacket::Value::ChatMessage{};
  f.send(proto::encode(p));
  f.flush();
  EXPECT_TRUE(f.delegate->events().empty());
}

}  // namespace
}  // namespace zv::ds
