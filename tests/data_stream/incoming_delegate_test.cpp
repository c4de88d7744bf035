// The host's IncomingDataStreamManagerDelegate behind its callback table, as the
// incoming manager sees it: readers cross as exported objects, and a failed call
// is logged while the next event still reaches the host.
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "ffi/callback.h"
#include "ffi/modules/delegates.h"
#include "ffi/modules/incoming_delegate.h"
#include "incoming_fakes.h"

namespace zv::ds {
namespace {

namespace f = ::zv::ffi;
using test::HeaderSpec;
using test::wait;

// Puts a table of plain host callbacks behind an IncomingManager and checks which calls arrive and
// what happens when one fails. A packet given to the manager leads to a call on the delegate from
// incoming_delegate_for, which goes through kIncoming to a callback that writes into the
// IncomingHost behind g_in. The tests poll with calls_when, and `mu` guards the lists both sides
// touch. g_in and the table must be set before a manager is made, and the host must outlive the
// free callback, which TearDown waits for.
struct IncomingHost {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<f::Arc<f::ByteStreamReader>> readers;
  // A non-zero value makes the byte stream callback fail. It is set before the manager exists, so
  // the callback reads it without the lock.
  int8_t opened_status = 0;
  // Atomic because TearDown polls it without taking `mu`.
  std::atomic<int> frees{0};
};
// The callbacks capture nothing, so this global is their way to the running test's host.
IncomingHost* g_in = nullptr;

// Takes `mu` itself, so a caller must not hold it: std::mutex cannot be locked twice by one
// thread.
void record(std::string line) {
  std::lock_guard lock(g_in->mu);
  g_in->calls.push_back(std::move(line));
}

const f::IncomingDataStreamManagerDelegateVtable kIncoming{
    [](uint64_t) { ++g_in->frees; },
    [](uint64_t h) { return h; },
    [](uint64_t, uint64_t reader, ValueBuffer identity, void*, CallStatus* status) {
      f::ArgBuf id(identity);
      auto r = f::Arc<f::ByteStreamReader>::from_handle(reader);
      // Recorded before the status is looked at, so a call that is about to fail still shows up in
      // `calls`.
      record("bytes " + r->reader.id() + " " + f::lift<std::string>(id));
      if (g_in->opened_status != 0) {
        status->code = g_in->opened_status;
        status->error = f::string_buffer("host broke");
        return;
      }
      // record has released `mu` by now. Only a successful call gets here; on failure `r` is
      // dropped at the return above.
      std::lock_guard lock(g_in->mu);
      g_in->readers.push_back(std::move(r));
    },
    [](uint64_t, uint64_t reader, ValueBuffer identity, void*, CallStatus*) {
      f::ArgBuf id(identity);
      auto r = f::Arc<f::TextStreamReader>::from_handle(reader);
      record("text " + r->reader.id() + " " + f::lift<std::string>(id));
    },
    [](uint64_t, ValueBuffer stream_id, ValueBuffer identity, void*, CallStatus*) {
      f::ArgBuf s(stream_id), id(identity);
      record("closed " + f::lift<std::string>(s) + " " + f::lift<std::string>(id));
    },
};

class IncomingDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_in = &host;
    f::g_vtable_incomingdatastreammanagerdelegate.store(&kIncoming);
    // Throws away what earlier tests logged.
    test::LogCapture::instance().take();
  }
  // The manager's tasks let go of the host object after the manager is gone;
  // the host stays until then (bounded wait), so no late call finds it freed.
  void TearDown() override {
    // At most 20000 sleeps of 1 ms, so about 20 seconds or a little more before the check below
    // fails.
    for (int i = 0; i < 20000 && host.frees.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(host.frees.load(), 1);
    g_in = nullptr;
  }

  // Returns a copy as soon as n calls are in. After the time limit it returns what there is, so
  // the caller's comparison shows which call is missing.
  std::vector<std::string> calls_when(size_t n) {
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard lock(host.mu);
        if (host.calls.size() >= n) return host.calls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(host.mu);
    return host.calls;
  }

  IncomingHost host;
};

TEST_F(IncomingDelegateTest, ReadersCrossAsObjectsThatReadTheStream) {
  {
    IncomingManager m(f::incoming_delegate_for(f::lift_callback<f::IncomingDataStreamManagerDelegate>(5)));
    HeaderSpec s;
    m.handle_packet_received(test::header_packet(s), EncryptionType::None);
    s.id = "t";
    s.text = true;
    // Inline content completes the stream in its header, which is why "closed t" is expected
    // before the close of s1 and no trailer is sent for it.
    s.inline_content = Bytes::copy_from(std::string_view("hi"));
    m.handle_packet_received(test::header_packet(s), EncryptionType::None);
    m.handle_packet_received(test::chunk_packet("alice", "s1", 0, "data"), EncryptionType::None);
    m.handle_packet_received(test::trailer_packet("alice", "s1"), EncryptionType::None);
    EXPECT_EQ(calls_when(4), (std::vector<std::string>{"bytes s1 alice", "text t alice", "closed t alice",
                                                       "closed s1 alice"}));
    // Index 0 is s1, because the text callback keeps no reader. All four expected calls are in, so
    // the list is read without the lock.
    f::Arc<f::ByteStreamReader> r = host.readers.at(0);
    EXPECT_EQ(wait(r->reader.read_all())->view(), "data");
  }
  // The host object is freed (once) when the manager's tasks let go of it: TearDown.
}

TEST_F(IncomingDelegateTest, AFailedHostCallIsLoggedAndTheNextEventFollows) {
  host.opened_status = 2;
  IncomingManager m(f::incoming_delegate_for(f::lift_callback<f::IncomingDataStreamManagerDelegate>(5)));
  m.handle_packet_received(test::header_packet(HeaderSpec{}), EncryptionType::None);
  m.handle_packet_received(test::trailer_packet("alice", "s1"), EncryptionType::None);
  // The refused open does not hold back the close that follows it.
  EXPECT_EQ(calls_when(2), (std::vector<std::string>{"bytes s1 alice", "closed s1 alice"}));
  bool logged = false;
  // The message starts with the name of the failed call and carries the host's own error text
  // further on.
  for (auto& e : test::LogCapture::instance().take())
    logged |= e.target == "zorvane_data_stream::incoming::manager" && e.level == log::Level::Warn &&
              e.message.starts_with("on_byte_stream_opened failed: ") && e.message.find("host broke") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zv::ds
