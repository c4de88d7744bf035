// Compares our packet reader and writer with the independent Python
// implementation in packet_oracle.py on random and mutated packets.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "datatrack/packet.h"
#include "datatrack/test_util.h"

namespace zv::datatrack {
namespace {

const char* marker_code(FrameMarker m) {
  switch (m) {
    case FrameMarker::Start: return "S";
    case FrameMarker::Inter: return "I";
    case FrameMarker::Final: return "F";
    case FrameMarker::Single: return "X";
  }
  // Reached when the value is none of the four enumerators, so a bad marker still yields a
  // printable code.
  return "?";
}

// Builds eight space-separated columns, with "-" for an absent optional or an empty payload so
// that the column count never changes. The same text is sent in W commands and compared with the
// oracle's answers to R commands, so a change here needs a matching one in packet_oracle.py.
std::string fields(const DataTrackPacket& p) {
  std::ostringstream os;
  os << marker_code(p.marker) << ' ' << p.handle.value() << ' ' << p.sequence << ' ' << p.frame_number << ' '
     << p.timestamp << ' ';
  if (p.user_timestamp) os << *p.user_timestamp; else os << '-';
  os << ' ';
  // int{} makes the stream print the key index as digits; an 8-bit value would come out as a
  // character.
  if (p.e2ee) os << int{p.e2ee->key_index} << ':' << test::hex(p.e2ee->iv); else os << '-';
  os << ' ' << (p.payload.empty() ? std::string("-") : test::hex(p.payload));
  return os.str();
}

// Rejections are compared by their display text, so both implementations must agree on the reason
// and its wording as well as on the verdict.
std::string our_read(const Bytes& wire) {
  auto r = deserialize(wire);
  return r.ok() ? "ok " + fields(*r) : "err " + r.error().display();
}

// Runs the oracle over `commands` and returns its answers, one per command.
std::vector<std::string> run_oracle(const std::vector<std::string>& commands) {
  // The process id and test name keep the files of tests running at the same time apart.
  const std::string base = testing::TempDir() + "/datatrack_oracle_" + std::to_string(::getpid()) + "_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string in = base + ".in", out = base + ".out";
  {
    // The enclosing block closes the stream, which flushes the commands to disk before the script
    // reads them.
    std::ofstream f(in);
    for (const auto& c : commands) f << c << '\n';
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + ZV_PACKET_ORACLE + " < " + in + " > " + out;
  // ASSERT_EQ needs a void function, so a failed run is only recorded here; callers then compare
  // the answer count before indexing.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) answers.push_back(line);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return answers;
}

class PacketOracle : public testing::Test {
 protected:
  // The fixed seed makes runs repeatable with a given standard library. Each test gets a fresh
  // fixture and so starts from this same state.
  std::mt19937_64 rng{20261227};

  // Uniform in 0 to n - 1. n must be at least 1: for 0 the bound wraps and the full 64-bit range
  // comes back.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  uint8_t byte() { return static_cast<uint8_t>(below(256)); }
  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = byte();
    return v;
  }

  DataTrackPacket random_packet() {
    static const FrameMarker markers[] = {FrameMarker::Start, FrameMarker::Inter, FrameMarker::Final,
                                          FrameMarker::Single};
    // The handle is drawn from 1 to 65535, the valid range, so dereferencing the result is sound.
    DataTrackPacket p{.timestamp = static_cast<uint32_t>(rng()),
                      .handle = *TrackHandle::try_from_u32(1 + static_cast<uint32_t>(below(65535))),
                      .sequence = static_cast<uint16_t>(rng()),
                      .frame_number = static_cast<uint16_t>(rng()),
                      .marker = markers[below(4)],
                      .payload = Bytes::from_vector(random_bytes(below(48)))};
    if (below(2)) p.user_timestamp = rng();
    if (below(2)) {
      E2eeMeta m{.key_index = byte()};
      for (auto& b : m.iv) b = byte();
      p.e2ee = m;
    }
    return p;
  }

  // Bytes that lean towards meaningful extension ids and lengths.
  uint8_t ext_byte() {
    static const uint8_t interesting[] = {0, 1, 2, 7, 8, 9, 12, 13, 14, 20, 0xFF};
    // Two draws in three pick from the table; the rest are uniform bytes.
    return below(3) ? interesting[below(std::size(interesting))] : byte();
  }

  std::vector<uint8_t> mutate(std::vector<uint8_t> v) {
    switch (below(4)) {
      case 0:  // flip bits
        // Makes one to three flips, which may cancel out if they hit the same bit. The empty check
        // keeps below() from being called with 0.
        for (int i = 0, n = 1 + static_cast<int>(below(3)); i < n && !v.empty(); ++i)
          v[below(v.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // truncate
        // The new length can equal the old one, so some packets stay whole.
        v.resize(below(v.size() + 1));
        break;
      case 2: {  // a crafted extension block
        std::vector<uint8_t> head(v.begin(), v.begin() + std::min<size_t>(12, v.size()));
        head.resize(12);
        // 0x1B keeps the marker and the two ignored low bits while clearing the version; 0x04 sets
        // the extension flag.
        head[0] = static_cast<uint8_t>((head[0] & 0x1B) | 0x04);
        if (below(8) == 0) head[0] |= 0x20;
        if (below(8) == 0) head[2] = head[3] = 0;
        const size_t words = below(7);
        head.push_back(0);
        head.push_back(static_cast<uint8_t>(words));
        // A length word L describes 4L + 2 bytes of extensions; the draw shifts that by -3 to +3
        // so that areas also end early or late.
        const size_t area = words * 4 + 2 + below(7) - 3;
        // With words 0 and a draw of 0 the unsigned sum wraps to a huge value, and the limit of 64
        // ends the loop.
        for (size_t i = 0; i < area && i < 64; ++i) head.push_back(ext_byte());
        for (size_t i = 0, n = below(6); i < n; ++i) head.push_back(byte());
        v = std::move(head);
        break;
      }
      default:  // noise with a plausible first byte
        v = random_bytes(below(40));
        // Clears the three version bits, so that about half of the noise gets past the version
        // check.
        if (!v.empty() && below(2)) v[0] &= 0x1F;
        break;
    }
    return v;
  }
};

TEST_F(PacketOracle, WriterMatches) {
  std::vector<DataTrackPacket> packets;
  std::vector<std::string> commands;
  for (int i = 0; i < 1000; ++i) {
    packets.push_back(random_packet());
    commands.push_back("W " + fields(packets.back()));
  }
  auto answers = run_oracle(commands);
  ASSERT_EQ(answers.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    // The failure message prints the command, which can be fed to the script again by itself.
    ASSERT_EQ(test::hex(serialize(packets[i])), answers[i]) << commands[i];
  }
}

TEST_F(PacketOracle, ReaderMatchesOnRandomAndMutatedPackets) {
  std::vector<Bytes> inputs;
  for (int i = 0; i < 1000; ++i) {
    Bytes wire = serialize(random_packet());
    inputs.push_back(wire);
    for (int j = 0; j < 8; ++j) inputs.push_back(Bytes::from_vector(mutate(wire.to_vector())));
  }
  std::vector<std::string> commands;
  for (const auto& b : inputs) commands.push_back("R " + test::hex(b));
  auto answers = run_oracle(commands);
  ASSERT_EQ(answers.size(), inputs.size());
  // There are 9000 inputs, nine per packet, so the accepted count must lie strictly between 1800
  // and 7200.
  size_t accepted = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(our_read(inputs[i]), answers[i]) << commands[i];
    accepted += answers[i].starts_with("ok ");
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(accepted, inputs.size() / 5);
  EXPECT_LT(accepted, inputs.size() * 4 / 5);
}

}  // namespace
}  // namespace zv::datatrack
