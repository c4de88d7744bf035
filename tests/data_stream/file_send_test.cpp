// send_file: what is read, what is sent and what is reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "async/block_on.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/deflate.h"
#include "data_stream/outgoing/manager.h"
#include "fakes.h"
#include "testing/result_matchers.h"

namespace zv::ds {
namespace {

using namespace ::zv::test;
using K = StreamError::Kind;
namespace fs = std::filesystem;

// Sends real temporary files through send_file and compares three views of each transfer: the
// packets the fake host recorded, the returned result and the progress reports. Each test writes
// its input into a directory of its own, sends it, then picks the header, chunks and trailer out
// of the recorded packets. Tests that loop over cases with a full transfer call restart() first,
// because they look at packets by position. The last two tests hold the host at the header, so
// that the file or the host can change before the first chunk goes out.
class FileSendTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    // Clearing the path first covers leftovers from an earlier run that had the same id.
    dir = fs::path(ZV_TEST_TMPDIR) / ("file_send_" + std::to_string(::getpid()) + "_" +
                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string make_file(const std::string& name, const std::string& content) {
    fs::path p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a send opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  Result<ByteStreamInfo, StreamError> send(const std::string& path, SendByteOptions o = {}) {
    // The recorder is read from the fixture at call time, so a test that replaces `progress` must
    // do so before it calls send().
    if (!o.progress) o.progress = progress;
    return run(manager->send_file(path, std::move(o)));
  }
  std::vector<uint64_t> processed() {
    std::vector<uint64_t> out;
    for (const auto& r : progress->reports()) out.push_back(r.bytes_processed);
    return out;
  }

  fs::path dir;
};

TEST_F(FileSendTest, PlainFiles) {
  registry->identities = std::nullopt;  // no compression
  // The sizes sit around the 15000-byte chunk: 30000 divides evenly and must leave no empty last
  // chunk, while 45001 leaves a chunk of one byte. An empty file has no chunk but still gives one
  // report, of 0.
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
    std::vector<uint64_t> progress;
  } cases[] = {
      {0, {}, {0}},
      {20000, {15000, 5000}, {15000, 20000}},
      {30000, {15000, 15000}, {15000, 30000}},
      {45001, {15000, 15000, 15000, 1}, {15000, 30000, 45000, 45001}},
  };
  for (const auto& c : cases) {
    restart();
    // The whole list of reports is compared below, so those of an earlier case must not remain in
    // the recorder.
    progress = std::make_shared<RecordingProgress>();
    const std::string content = corpus_text(c.size + 3).substr(0, c.size);
    auto info = send(make_file("plain.bin", content));
    ASSERT_TRUE(info.ok()) << c.size;
    auto packets = host->packets();
    const proto::Header* h = header_of(packets.at(0));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->total_length, c.size);
    EXPECT_EQ(h->compression, proto::Header_Compression::None);
    EXPECT_EQ(chunk_sizes(packets), c.chunks) << c.size;
    auto joined = joined_chunks(packets);
    EXPECT_EQ(std::string(joined.begin(), joined.end()), content);
    EXPECT_TRUE(trailer_of(packets.back()));
    EXPECT_EQ(trailer_of(packets.back())->reason, "");
    EXPECT_EQ(processed(), c.progress) << c.size;
    for (const auto& r : progress->reports()) EXPECT_EQ(r.bytes_total, c.size);
    EXPECT_EQ(host->calls(), packets.size());  // every packet is its own delivery
    EXPECT_EQ(info->name, "plain.bin");
    EXPECT_EQ(info->mime_type, "application/octet-stream");
    EXPECT_EQ(info->total_length, c.size);
  }
}

TEST_F(FileSendTest, CompressedFileDecodesBackAndReportsFileBytes) {
  registry->peers["bob"] = FakeRegistry::modern();
  // The one listed identity is a modern peer, which is what gets this send compressed.
  registry->identities = std::vector<std::string>{"bob"};
  const std::string content = corpus_text(600000);
  ASSERT_TRUE(send(make_file("c.txt", content)).ok());
  auto packets = host->packets();
  const proto::Header* h = header_of(packets.at(0));
  EXPECT_EQ(h->compression, proto::Header_Compression::RawDeflate);
  // The announced length is that of the file, not the sum of the compressed chunks.
  EXPECT_EQ(h->total_length, content.size());
  auto sizes = chunk_sizes(packets);
  ASSERT_GT(sizes.size(), 1u);
  // Compressed output is also gathered into full chunks; just the last may be shorter.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 15000u);
  auto inflated = inflate_raw(joined_chunks(packets));
  ASSERT_THAT(inflated, ::zv::test::IsOk());
  EXPECT_EQ(std::string(inflated->begin(), inflated->end()), content);
  auto p = processed();
  ASSERT_FALSE(p.empty());
  // Progress counts file bytes taken in, not compressed bytes sent. Neighbouring reports may be
  // equal, but the full size may appear in the last one alone.
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) { EXPECT_GE(p[i], p[i - 1]); }
    if (i + 1 < p.size()) { EXPECT_LT(p[i], content.size()); }
  }
  EXPECT_EQ(p.back(), content.size());
}

TEST_F(FileSendTest, NamesAndOptions) {
  // These bytes are not valid UTF-8. The send still succeeds, with an empty name in the header.
  const std::string odd = make_file("\xff\xfe.bin", "abc");
  ASSERT_TRUE(send(odd).ok());
  EXPECT_EQ(std::get<proto::Header::ContentHeader::ByteHeader>(header_of(host->packets().at(0))->content_header)
                .value.name,
            "");
  SendByteOptions o;
  o.name = "given";
  o.mime_type = "text/csv";
  o.id = "file-1";
  o.sender_identity = "me";
  auto info = send(odd, o);
  ASSERT_THAT(info, ::zv::test::IsOk());
  EXPECT_EQ(info->name, "given");
  EXPECT_EQ(info->mime_type, "text/csv");
  EXPECT_EQ(info->id, "file-1");
  for (const auto& p : host->packets()) {
    // Both sends are in the host's record, so the stream id picks out the header of the second.
    if (header_of(p) && header_of(p)->stream_id == "file-1") { EXPECT_EQ(p.participant_identity, "me"); }
  }
}

TEST_F(FileSendTest, WhatIsNotAFileFailsBeforeAnythingIsSent) {
  const std::string fifo = (dir / "fifo").string();
  // A plain open of a fifo for reading blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {dir.string(), "not a regular file"},
      {fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = send(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), StreamError::io(c.reason)) << c.path;
  }
  EXPECT_EQ(host->calls(), 0u);
  EXPECT_TRUE(progress->reports().empty());
}

// The file changes after it was opened: only the announced size is read, and a
// file that came up short ends the stream abnormally.
TEST_F(FileSendTest, FileIsReadToItsAnnouncedSizeOnly) {
  registry->identities = std::nullopt;
  // The file has 20000 bytes when it is announced. Grown to 40000, it still gives 15000 + 5000;
  // cut to 5000, it runs out before the first chunk is full.
  struct Case {
    size_t resize_to;
    bool ok;
  } cases[] = {{40000, true}, {5000, false}};
  for (const auto& c : cases) {
    restart();
    const std::string path = make_file("changing.bin", std::string(20000, 'q'));
    host->hold();  // the header waits
    // Spawned, not run in place, since this thread has to resize the file and release the host
    // while the send waits.
    auto task = async::spawn(async::core_runtime(), manager->send_file(path, {}));
    while (host->calls() < 1) std::this_thread::yield();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.resize_to)), 0);
    host->release();
    // There are two results here: the outer one says whether the task was joined, the inner one is
    // what send_file returned.
    auto joined = test::block_on(async::core_runtime(), task.join());
    ASSERT_THAT(joined, ::zv::test::IsOk());
    auto packets = host->packets();
    const proto::Trailer* t = trailer_of(packets.back());
    ASSERT_TRUE(t);
    if (c.ok) {
      EXPECT_TRUE(joined->ok());
      EXPECT_EQ(chunk_sizes(packets), (std::vector<size_t>{15000, 5000}));
      EXPECT_EQ(t->reason, "");
    } else {
      ASSERT_FALSE(joined->ok());
      EXPECT_EQ(joined->error(), StreamError::io("file is shorter than its announced length"));
      EXPECT_EQ(t->reason, "I/O error: file is shorter than its announced length");
      // The 5000 bytes that could still be read are not sent as a partial chunk.
      EXPECT_TRUE(chunk_sizes(packets).empty());
    }
  }
}

TEST_F(FileSendTest, RefusedChunkFailsTheSendWithoutATrailer) {
  registry->identities = std::nullopt;
  // Large enough for two chunks, so a send that went on after the refusal would show in the packet
  // count.
  const std::string path = make_file("f.bin", std::string(20000, 'z'));
  host->hold();
  auto task = async::spawn(async::core_runtime(), manager->send_file(path, {}));
  while (host->calls() < 1) std::this_thread::yield();
  host->set_fail(true);  // the header was already taken; the first chunk is refused
  host->release();
  auto joined = test::block_on(async::core_runtime(), task.join());
  ASSERT_THAT(joined, ::zv::test::IsOk());
  // The header call was admitted before the refusal was set, so it succeeded.
  ASSERT_FALSE(joined->ok());
  EXPECT_EQ(joined->error(), StreamError::of(K::SendFailed));
  auto packets = host->packets();
  // The host records the refused chunk too: header and first chunk make two, with no second chunk
  // and no trailer after them.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(chunk_of(packets[1]));
}

}  // namespace
}  // namespace zv::ds
