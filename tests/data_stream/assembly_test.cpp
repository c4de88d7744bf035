// The incoming streams' assembly on its own: inputs in, events out, with no
// loop and no runtime in between.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_stream/incoming/assembly.h"
#include "incoming_fakes.h"

namespace zv::ds::incoming {
namespace {

using test::chunk_packet;
using test::HeaderSpec;
using test::header_packet;
using test::trailer_packet;

// The events as text, in the recording delegate's form.
std::vector<std::string> lines(const Events& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (auto* b = std::get_if<OpenedBytes>(&e)) out.push_back("opened " + b->reader.id() + " " + b->identity);
    else if (auto* t = std::get_if<OpenedText>(&e)) out.push_back("opened " + t->reader.id() + " " + t->identity);
    else out.push_back("closed " + std::get<Closed>(e).stream_id + " " + std::get<Closed>(e).identity);
  }
  return out;
}

struct AssemblyTest : ::testing::Test {
  // Decodes the packet and takes it.
  Events take(const Bytes& packet, EncryptionType e = EncryptionType::None) {
    auto in = packet_input(packet, e);
    return in ? streams.take(std::move(*in)) : Events{};
  }
  ByteStreamReader reader_of(const Events& events) { return std::get<OpenedBytes>(events.at(0)).reader; }

  std::vector<ReaderClosed> closes;  // what closed readers handed back, not yet taken
  StreamAssembly streams{1000, [this](ReaderClosed c) { closes.push_back(std::move(c)); }};
};

TEST_F(AssemblyTest, EachInputReturnsTheEventsItCauses) {
  const Events opened = take(header_packet(HeaderSpec{}));  // holds the reader
  EXPECT_EQ(lines(opened), (std::vector<std::string>{"opened s1 alice"}));
  EXPECT_TRUE(take(chunk_packet("alice", "s1", 0, "ab")).empty());
  EXPECT_TRUE(take(chunk_packet("alice", "s1", 0, "ab")).empty());  // duplicate
  EXPECT_EQ(streams.open_count(), 1u);
  EXPECT_EQ(lines(take(trailer_packet("alice", "s1"))), (std::vector<std::string>{"closed s1 alice"}));
  EXPECT_EQ(streams.open_count(), 0u);
  EXPECT_TRUE(take(trailer_packet("alice", "s1")).empty());  // no such stream any more
  EXPECT_EQ(*test::wait(reader_of(opened).read_all()), Bytes::copy_from("ab"));

  HeaderSpec single;
  single.id = "one";
  single.inline_content = Bytes::copy_from("x");
  EXPECT_EQ(lines(take(header_packet(single))), (std::vector<std::string>{"opened one alice", "closed one alice"}));

  HeaderSpec big;
  big.id = "big";
  big.total_length = 1001;  // above the cap
  EXPECT_EQ(lines(take(header_packet(big))), (std::vector<std::string>{"opened big alice", "closed big alice"}));
  EXPECT_TRUE(take(Bytes::copy_from("\xff\xff")).empty());  // not a packet
  EXPECT_EQ(streams.open_count(), 0u);
}

TEST_F(AssemblyTest, AbortsEndOnlyTheirStreamsInOneStep) {
  std::vector<Events> opened;  // the readers
  for (const char* sender : {"alice", "bob", "carol"}) {
    HeaderSpec s;
    s.sender = sender;
    opened.push_back(take(header_packet(s)));
  }
  EXPECT_EQ(lines(streams.abort_from("bob")), (std::vector<std::string>{"closed s1 bob"}));
  EXPECT_TRUE(streams.abort_from("dave").empty());
  EXPECT_EQ(lines(streams.abort_all("gone")), (std::vector<std::string>{"closed s1 alice", "closed s1 carol"}));
}

// A close reaches the assembly as an input naming the stream instance: one
// that comes after its stream ended does not touch a new stream of that id.
TEST_F(AssemblyTest, AReaderCloseEndsOnlyTheInstanceItRead) {
  ByteStreamReader first = reader_of(take(header_packet(HeaderSpec{})));
  first.close();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(lines(take(trailer_packet("alice", "s1"))), (std::vector<std::string>{"closed s1 alice"}));
  ByteStreamReader second = reader_of(take(header_packet(HeaderSpec{})));
  EXPECT_TRUE(streams.reader_closed(closes[0]).empty());
  EXPECT_EQ(streams.open_count(), 1u);

  second.close();
  second.close();  // once only
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(lines(streams.reader_closed(closes[1])), (std::vector<std::string>{"closed s1 alice"}));
  EXPECT_TRUE(streams.reader_closed(closes[1]).empty());
  EXPECT_EQ(streams.open_count(), 0u);

  // A reader closed after its stream ended hands nothing back.
  ByteStreamReader third = reader_of(take(header_packet(HeaderSpec{})));
  take(trailer_packet("alice", "s1"));
  third.close();
  EXPECT_EQ(closes.size(), 2u);
}

}  // namespace
}  // namespace zv::ds::incoming
