// Streams sent by the outgoing manager and received by the incoming one, in
// every framing the sender picks.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "incoming_fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using test::FakeRegistry;
using test::wait;

// Hands every packet straight to an incoming manager, counting the framing.
class Loopback final : public OutgoingDataStreamManagerDelegate {
 public:
  explicit Loopback(IncomingManager& in) : in_(in) {}
  // Decoding serves only to note the framing: the bytes are passed on as they came, even when they
  // don't decode. Chunks and trailers leave the flags alone, and the sender is always told that
  // delivery succeeded.
  async::awaitable<Status<PacketDeliveryError>> on_packets_available(std::vector<Bytes> packets) override {
    for (const Bytes& p : packets) {
      auto d = proto::decode<proto::DataPacket>(p);
      if (d.ok()) {
        if (const auto* h = test::header_of(*d)) {
          inline_ = h->inline_content.has_value();
          compressed_ = h->compression == proto::Header_Compression::RawDeflate;
        }
      }
      in_.handle_packet_received(p, EncryptionType::None);
    }
    co_return Unit{};
  }
  // Both flags describe the latest header seen, since each header overwrites them, so a test must
  // read them before its next send.
  bool inline_ = false;
  bool compressed_ = false;

 private:
  IncomingManager& in_;
};

// Members are built in declaration order: the incoming side first, then the host that refers to
// its manager, then the outgoing manager that uses host and registry. Reordering them would hand
// out references to unbuilt members. Destruction runs backwards, so the outgoing manager goes
// before the incoming one it feeds.
struct LoopbackTest : ::testing::Test {
  LoopbackTest() : host(std::make_shared<Loopback>(in.manager)), registry(std::make_shared<FakeRegistry>()),
                   out(host, registry) {}

  test::IncomingFixture in;
  std::shared_ptr<Loopback> host;
  std::shared_ptr<FakeRegistry> registry;
  OutgoingManager out;
};

// Random bytes hardly compress, which lets a case expect plain framing from a peer that does
// support compression.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

TEST_F(LoopbackTest, OneShotSendsInEveryFraming) {
  struct Case {
    const char* name;
    bool text;
    std::string payload;
    FakeRegistry::Peer peer;
    // An empty value leaves the choice to the sender; false forbids compression even for a peer
    // that could take it.
    std::optional<bool> compress;
    bool want_inline, want_compressed;
  };
  // 3000 bytes fit in a single inline packet, while the 400000 below need a batch even when
  // compressed.
  const std::string small = test::corpus_text(3000);
  const std::string large = test::corpus_text(400000);
  // The same small payload goes inline plain when compression is forbidden or the peer lacks
  // deflate, and inline compressed otherwise. A legacy peer gets a plain batch whatever the size,
  // down to an empty payload.
  const std::vector<Case> cases = {
      {"single packet", false, small, FakeRegistry::modern(), false, true, false},
      {"single packet compressed", false, small, FakeRegistry::modern(), std::nullopt, true, true},
      {"single packet text", true, small, FakeRegistry::no_deflate(), std::nullopt, true, false},
      {"single packet text compressed", true, small, FakeRegistry::modern(), std::nullopt, true, true},
      {"batch", false, random_bytes(40000), FakeRegistry::modern(), std::nullopt, false, false},
      {"batch legacy text", true, large, FakeRegistry::legacy(), std::nullopt, false, false},
      {"batch compressed bytes", false, large, FakeRegistry::modern(), std::nullopt, false, true},
      {"batch compressed text", true, large, FakeRegistry::modern(), std::nullopt, false, true},
      {"empty batch", false, "", FakeRegistry::legacy(), std::nullopt, false, false},
  };
  // The delegate keeps the streams of earlier cases, so the index runs on across the loop, one
  // stream per case.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before each send, because the sender picks its framing from what the registry says
    // about the destination.
    registry->peers["bob"] = c.peer;
    std::string id;
    if (c.text) {
      SendTextOptions o;
      o.topic = "chat";
      o.destination_identities = {"bob"};
      o.compress = c.compress;
      o.sender_identity = "alice";
      auto info = test::run(out.send_text(c.payload, o));
      ASSERT_THAT(info, ::zv::test::IsOk());
      id = info->id;
    } else {
      SendByteOptions o;
      o.topic = "files";
      o.destination_identities = {"bob"};
      o.compress = c.compress;
      o.sender_identity = "alice";
      auto info = test::run(out.send_bytes(Bytes::copy_from(c.payload), o));
      ASSERT_THAT(info, ::zv::test::IsOk());
      id = info->id;
    }
    // The send has finished by now, so the flags belong to this case's header.
    EXPECT_EQ(host->inline_, c.want_inline);
    EXPECT_EQ(host->compressed_, c.want_compressed);
    in.flush();
    auto opened = in.delegate->opened(n++);
    EXPECT_EQ(opened.identity, "alice");
    if (c.text) {
      ASSERT_TRUE(opened.text);
      // The announced length is that of the original text, also when the stream travelled
      // compressed.
      EXPECT_EQ(opened.text->info().total_length, c.payload.size());
      auto all = wait(opened.text->read_all());
      ASSERT_TRUE(all.ok()) << all.error().display();
      EXPECT_EQ(*all, c.payload);
    } else {
      ASSERT_TRUE(opened.bytes);
      EXPECT_EQ(opened.bytes->id(), id);
      auto all = wait(opened.bytes->read_all());
      ASSERT_TRUE(all.ok()) << all.error().display();
      EXPECT_EQ(all->view(), c.payload);
    }
  }
  EXPECT_EQ(in.open_count(), 0u);
}

// Two writers are open on one manager at once. The text stream is opened first and so has index 0
// at the receiver, the byte stream index 1.
TEST_F(LoopbackTest, WritersWithTrailerAttributesAndReasons) {
  StreamTextOptions t;
  t.topic = "notes";
  t.attributes = {{"k", "v"}};
  t.sender_identity = "alice";
  auto text = test::run(out.stream_text(t));
  ASSERT_THAT(text, ::zv::test::IsOk());
  StreamByteOptions b;
  b.topic = "blob";
  b.sender_identity = "alice";
  b.total_length = 30000;
  auto bytes = test::run(out.stream_bytes(b));
  ASSERT_THAT(bytes, ::zv::test::IsOk());

  const std::string long_text = test::corpus_text(50000);
  ASSERT_TRUE(test::run(text->write(long_text)).ok());
  ASSERT_TRUE(test::run(text->write("!")).ok());
  // These attributes travel with the close: "k" was "v" in the header and must end as "w", and
  // "done" is new.
  ASSERT_TRUE(test::run(text->close(std::nullopt, AttributeMap{{"k", "w"}, {"done", "yes"}})).ok());
  const std::string blob = random_bytes(30000);
  ASSERT_TRUE(test::run(bytes->write(Bytes::copy_from(blob))).ok());
  // All 30000 announced bytes have been written, yet closing with a reason must still make the
  // reader fail, with that reason as its message.
  auto closed = test::run(bytes->close_with_reason("cancelled by user"));
  ASSERT_TRUE(closed.ok()) << closed.error().display();
  in.flush();

  auto tr = in.delegate->text(0);
  EXPECT_EQ(*wait(tr.read_all()), long_text + "!");
  // Checked after read_all, because the closing attributes arrive only at the end of the stream.
  EXPECT_EQ(tr.info().attributes, (AttributeMap{{"k", "w"}, {"done", "yes"}}));
  auto br = in.delegate->bytes(1);
  EXPECT_EQ(wait(br.read_all()).error(), StreamError::abnormal_end("cancelled by user"));
}

TEST_F(LoopbackTest, FileSendsPlainAndCompressed) {
  const std::string path = std::string(ZV_TEST_TMPDIR) + "/loopback_file.txt";
  const std::string body = test::corpus_text(100000);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before send_file opens it. Binary mode keeps line endings unchanged, so the bytes match
  // the body.
  std::ofstream(path, std::ios::binary) << body;
  size_t n = 0;
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    // The peer supports compression in both rounds, so only the option decides the framing.
    registry->peers["bob"] = FakeRegistry::modern();
    SendByteOptions o;
    o.topic = "file";
    o.destination_identities = {"bob"};
    o.compress = compress;
    auto info = test::run(out.send_file(path, o));
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(host->compressed_, compress);
    in.flush();
    auto r = in.delegate->bytes(n++);
    // The receiver sees just the last path component, not the sender's directory.
    EXPECT_EQ(r.info().name, "loopback_file.txt");
    EXPECT_EQ(wait(r.read_all())->view(), body);
  }
}

}  // namespace
}  // namespace zv::ds
