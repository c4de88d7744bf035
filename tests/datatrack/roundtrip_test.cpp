// Frames through the packetizer, a network that reorders, loses and repeats
// packets, and the receive pipeline; with and without end-to-end encryption.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "datatrack/fakes.h"
#include "datatrack/packetizer.h"
#include "datatrack/pipeline.h"
#include "datatrack/test_util.h"
#include "testing/result_matchers.h"

namespace zv::datatrack {
namespace {

using ::zv::test::IsOk;

using Batch = std::vector<Bytes>;

// What the network does to the batches of the frames, in order. Returns the
// packets as they arrive and the indexes of the frames that must arrive whole.
struct Network {
  // Becomes part of the generated test name, where the suite replaces its spaces and punctuation
  // by underscores.
  const char* name;
  // The limit handed to the pipeline. The expected list of a network holds only together with this
  // number: the same interleaving is expected to lose frames at 1 and none at 2.
  size_t max_partial_frames;
  // `delivered` is in order of completion, not of sending, because the test compares the n-th
  // received frame with the n-th index. The function may change the batches in place.
  std::function<std::vector<Bytes>(std::vector<Batch>&, std::mt19937&, std::vector<size_t>& delivered)> run;
};

std::vector<Bytes> flatten(const std::vector<Batch>& batches) {
  std::vector<Bytes> out;
  for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// For networks where every frame completes before the next one begins, so the order of delivery is
// the order of sending.
void all(std::vector<Batch>& batches, std::vector<size_t>& delivered) {
  for (size_t i = 0; i < batches.size(); ++i) delivered.push_back(i);
}

std::vector<Network> networks() {
  return {
      {"in order", 1,
       [](auto& batches, auto&, auto& delivered) {
         all(batches, delivered);
         return flatten(batches);
       }},
      {"middle packets reordered", 1,
       [](auto& batches, auto& rng, auto& delivered) {
         // The first and last packets keep their places, so each frame still begins and ends where
         // it did. With 5 packets, positions 1 to 3 are shuffled; with 3 there is one middle
         // packet and nothing to reorder.
         for (auto& b : batches)
           if (b.size() > 3) std::shuffle(b.begin() + 1, b.end() - 1, rng);
         all(batches, delivered);
         return flatten(batches);
       }},
      {"neighbouring frames interleaved, two in flight", 2,
       [](auto& batches, auto&, auto& delivered) {
         // The Start of the next frame arrives before the rest of this one.
         std::vector<Bytes> out;
         for (size_t i = 0; i < batches.size(); i += 2) {
           if (i + 1 == batches.size()) {
             out.insert(out.end(), batches[i].begin(), batches[i].end());
             break;
           }
           auto &a = batches[i], &b = batches[i + 1];
           // With a = a0 a1 a2 and b = b0 b1 the arrivals are a0 b0 a1 a2 b1, so both frames are
           // open at once until a2 completes the first.
           out.push_back(a[0]);
           out.push_back(b[0]);
           out.insert(out.end(), a.begin() + 1, a.end());
           out.insert(out.end(), b.begin() + 1, b.end());
           // Frames are delivered as they complete: a single-packet frame first.
           if (b.size() == 1 && a.size() > 1) {
             delivered.push_back(i + 1);
             delivered.push_back(i);
           } else {
             delivered.push_back(i);
             delivered.push_back(i + 1);
           }
         }
         return out;
       }},
      {"neighbouring frames interleaved, one in flight", 1,
       [](auto& batches, auto&, auto& delivered) {
         std::vector<Bytes> out;
         for (size_t i = 0; i < batches.size(); i += 2) {
           if (i + 1 == batches.size()) {
             out.insert(out.end(), batches[i].begin(), batches[i].end());
             delivered.push_back(i);
             break;
           }
           // Same arrivals as with two in flight, but only one partial frame may be held. For a0
           // b0 a1 a2 b1 the start of b displaces a; a1 and a2 then come too late and must not
           // disturb b.
           auto &a = batches[i], &b = batches[i + 1];
           out.push_back(a[0]);
           out.push_back(b[0]);  // interrupts frame i unless it is a single packet
           out.insert(out.end(), a.begin() + 1, a.end());
           out.insert(out.end(), b.begin() + 1, b.end());
           // A one-packet frame is complete before b0 arrives. A longer one is expected to be
           // lost, even when b itself is a single packet.
           if (a.size() == 1) delivered.push_back(i);
           delivered.push_back(i + 1);
         }
         return out;
       }},
      {"packets lost", 1,
       [](auto& batches, auto& rng, auto& delivered) {
         std::vector<Bytes> out;
         for (size_t i = 0; i < batches.size(); ++i) {
           auto& b = batches[i];
           // Frames 1, 4, 7 and so on lose one random packet, which may be the first, a middle or
           // the last. A one-packet frame vanishes entirely. The frames on both sides stay whole,
           // which shows that a broken frame does not harm the one after it.
           if (i % 3 == 1) {
             b.erase(b.begin() + static_cast<long>(rng() % b.size()));
           } else {
             delivered.push_back(i);
           }
           out.insert(out.end(), b.begin(), b.end());
         }
         return out;
       }},
      {"packets repeated", 1,
       [](auto& batches, auto& rng, auto& delivered) {
         std::vector<Bytes> out;
         for (auto& b : batches) {
           for (size_t j = 0; j < b.size(); ++j) {
             out.push_back(b[j]);
             // The copy follows its original directly, for about one packet in four. The first
             // packet of a frame is never repeated.
             if (j > 0 && rng() % 4 == 0) out.push_back(b[j]);  // an Inter or Final twice
           }
         }
         // Repeats must neither spoil a frame nor deliver it a second time, so each index is
         // expected once.
         all(batches, delivered);
         return out;
       }},
  };
}

struct Mode {
  const char* name;
  // Decides for both ends together whether a provider is given; a null provider on each side means
  // plain frames.
  bool encrypted;
};

class RoundTrip : public testing::TestWithParam<std::tuple<Network, Mode>> {
 protected:
  // The log capture is one instance for the process, so it is emptied before and after each test
  // to keep entries from reaching another one.
  void SetUp() override { test::LogCapture::instance().take(); }
  void TearDown() override { test::LogCapture::instance().take(); }
};

// Records the batches of 1500 frames, lets the network rearrange them, then feeds the arrivals to
// a fresh pipeline and compares what comes out with the list the network predicted.
TEST_P(RoundTrip, FramesSurviveTheNetwork) {
  const auto& [net, mode] = GetParam();
  // A fixed seed makes failures repeatable. Payloads and network draw from this one generator in
  // turn, so an added draw changes everything after it.
  std::mt19937 rng(7);
  auto enc = std::make_shared<test::FakeEncryption>();
  auto dec = std::make_shared<test::FakeDecryption>();

  std::vector<Batch> batches;
  bool priming = true;
  // A small MTU makes frames of many packets.
  std::shared_ptr<EncryptionProvider> encryption;
  if (mode.encrypted) encryption = enc;
  Packetizer pk(*TrackHandle::try_from_u32(9), encryption,
                [&](Batch b) -> Status<std::string> {
                  // The flag is captured by reference, so clearing it after the priming loop
                  // starts the recording without a new packetizer, which would lose the counters
                  // reached so far.
                  if (!priming) batches.push_back(std::move(b));
                  return Unit{};
                },
                Packetizer::Config{.timestamp_offset = 5, .mtu = 60});
  // Unsent single-packet frames bring the sequence and frame numbers close to their wrap.
  for (int i = 0; i < 65000; ++i) pk.process_frame({Bytes::copy_from(std::string_view("p")), std::nullopt});
  priming = false;
  enc->calls.clear();
  std::vector<DataTrackFrame> frames;
  // The 16-bit numbers have 65536 values. Counted from 0, priming leaves 536 frame numbers before
  // the wrap, and these 1500 frames run past it.
  for (int i = 0; i < 1500; ++i) {
    // Sizes run from 1 to 300 bytes, so with an MTU of 60 some frames fit in one packet and others
    // need several.
    std::vector<uint8_t> payload(1 + rng() % 300);
    for (auto& c : payload) c = static_cast<uint8_t>(rng());
    // Odd frames carry a timestamp and even ones none, so both forms cross each network.
    frames.push_back({Bytes::from_vector(std::move(payload)),
                      i % 2 ? std::optional<uint64_t>(1000 + i) : std::nullopt});
    pk.process_frame(frames.back());
  }
  // One batch per frame is what lets an index into the batches also name a frame.
  ASSERT_EQ(batches.size(), frames.size());

  std::vector<size_t> expected;
  // Fills `expected` as a side effect, and must run before the pipeline sees a packet.
  std::vector<Bytes> arrivals = net.run(batches, rng, expected);

  auto options = std::make_shared<PipelineOptions>();
  options->max_partial_frames = static_cast<uint32_t>(net.max_partial_frames);
  RemoteTrackPipeline pipeline(mode.encrypted ? dec : nullptr, "alice", options, test::unread_frames());
  std::vector<DataTrackFrame> received;
  uint16_t first_seq = 0, last_seq = 0, first_frame = 0, last_frame = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    auto p = deserialize(arrivals[i]);
    ASSERT_THAT(p, IsOk());
    if (i == 0) first_seq = p->sequence, first_frame = p->frame_number;
    last_seq = p->sequence;
    last_frame = p->frame_number;
    EXPECT_EQ(p->e2ee.has_value(), mode.encrypted);
    // A frame comes back from the call whose packet completes it, so `received` is in order of
    // completion.
    if (auto f = pipeline.process_packet(std::move(*p))) received.push_back(std::move(*f));
  }
  // Guards the priming: without a wrap the test would still pass but prove less. Counted from 0,
  // the frame numbers go from 65000 to 66499 - 65536 = 963.
  EXPECT_LT(last_seq, first_seq) << "the sequence numbers did not wrap";
  EXPECT_LT(last_frame, first_frame) << "the frame numbers did not wrap";

  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(received[i], frames[expected[i]]) << "frame " << expected[i];
  }
  if (mode.encrypted) {
    // One decryption per delivered frame: incomplete frames never reach the decryptor, and packets
    // are not decrypted singly.
    EXPECT_EQ(dec->calls.size(), expected.size());
    for (const auto& c : dec->calls) EXPECT_EQ(c.sender, "alice");
  }
}

INSTANTIATE_TEST_SUITE_P(Networks, RoundTrip,
                         testing::Combine(testing::ValuesIn(networks()),
                                          testing::Values(Mode{"plain", false}, Mode{"encrypted", true})),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "in
                           // order" with "plain" becomes "in_order_plain". The names must also
                           // stay distinct after the replacement.
                           std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                              std::get<1>(info.param).name;
                           for (auto& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zv::datatrack
