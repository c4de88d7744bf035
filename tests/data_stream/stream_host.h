// The host side of the data-stream exports: the four delegates behind the
// library's callback tables, helpers that call every data-stream export with the
// harness's value encoding, and decoders of what comes back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/future_outcome.h"
#include "host/harness.h"
#include "protocol/messages.h"
#include "testing/host_faults.h"

namespace zv::test::streams {

using host::ByteList;
using host::Dec;
using host::Enc;
using host::Outcome;
using Attributes = std::map<std::string, std::string>;

// Host objects of every interface live for the process (the library may free one
// from a runtime thread after its test has ended); each has an odd handle.
class HostObject {
 public:
  virtual ~HostObject() = default;
  uint64_t handle = 0;
  int frees();
  void wait_freed();
  // Failures the object's methods answer next, by method name.
  HostFaults faults;

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  int frees_ = 0;
  friend struct Tables;
};

// When the host completes a delivery.
enum class Completion {
  Inline,      // before the method entry returns
  FromThread,  // from another thread, while the entry waits for it
  Twice,       // inline, then once more with status 2 (and no message)
  Held,        // not until the test calls complete_held()
};

// What the host does with a delivery of OutgoingDataStreamManagerDelegate.
struct Delivery {
  int8_t status = 0;        // 0, 1 (PacketDeliveryError, or an unreadable one), 2 (a message)
  std::string reason;       // the error's reason or the message
  bool unreadable = false;  // with status 1: an error buffer that does not decode
  Completion when = Completion::Inline;
};

// OutgoingDataStreamManagerDelegate: hands every packet to `forward` (the
// receiving side), then completes with the next queued Delivery (success when none).
class PacketSink : public HostObject {
 public:
  static std::shared_ptr<PacketSink> make(std::function<void(const ByteList&)> forward);
  void queue(Delivery d);
  std::vector<std::vector<ByteList>> batches();
  int future_frees();
  // Waits for n held deliveries; completes every held one with `d` (packets
  // forwarded when its status is 0), from the calling thread.
  void wait_held(size_t n);
  size_t complete_held(Delivery d = {});

  std::function<void(const ByteList&)> forward;
  bool record = true;  // false: batches() stays empty (a benchmark's long run)
  // When set and `record` is false, replaces `forward`: each packet as it sits in
  // the delivered list (its length, then its bytes), read in place.
  std::function<void(std::span<const uint8_t>)> forward_encoded;
  std::deque<Delivery> queued;
  std::vector<std::vector<ByteList>> batches_;
  int future_frees_ = 0;
  struct Held {
    void (*complete)(uint64_t, HostCallResultVoid);
    uint64_t data;
    std::vector<ByteList> batch;
  };
  std::vector<Held> held_;
};

// RemoteParticipantRegistryDelegate with fixed answers; a status other than 0
// fails that method. Capabilities are exported case indices (3: deflate).
class Registry : public HostObject {
 public:
  static std::shared_ptr<Registry> make(int32_t protocol, std::vector<int32_t> caps,
                                        std::vector<std::string> identities = {"bob"});
  int32_t protocol = 0;
  std::vector<int32_t> caps;
  std::vector<std::string> identities;
  int8_t protocol_status = 0, caps_status = 0, ids_status = 0;
  int calls = 0;
  void set_caps(std::vector<int32_t> c);
};

// StreamProgressDelegate recording what it was given; `fail` answers status 2.
class Progress : public HostObject {
 public:
  static std::shared_ptr<Progress> make(bool fail = false);
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen();
  bool fail = false;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> seen_;
};

// IncomingDataStreamManagerDelegate recording the streams opened and closed.
struct Opened {
  uint64_t reader = 0;
  bool text = false;
  std::string identity;
};
class Receiver : public HostObject {
 public:
  static std::shared_ptr<Receiver> make();
  // The n-th opened stream (from 1) or closed stream id, waiting for it.
  Opened wait_opened(size_t n);
  std::pair<std::string, std::string> wait_closed(size_t n);
  // The n-th opened stream, or none once the delegate has been freed without it.
  std::optional<Opened> wait_opened_or_freed(size_t n);
  size_t closed_count();
  // Every delegate call in the order made: an open names its reader, a close its stream.
  struct Call {
    bool opened = false;
    uint64_t reader = 0;
    std::string stream_id, identity;
  };
  std::vector<Call> calls();
  // Run at the start of every opened-stream call, before the call is recorded
  // (a host that holds the calling thread there). Set before the manager exists.
  std::function<void()> on_open;
  // The next opened-stream calls fail with status 2.
  int failing = 0;
  std::vector<Opened> opened_;
  std::vector<std::pair<std::string, std::string>> closed_;
  std::vector<Call> calls_;
  // Calls under way; a second one entering fails the test.
  std::atomic<int> in_call_{0};
};

// The callback tables of the four interfaces. Emptying one slot makes the library
// meet that interface as if the host had never registered it.
enum class Table { Outgoing, Registry, Progress, Incoming };
void unregister_table(Table t);
void register_tables();

// ---- values ---------------------------------------------------------------------

struct TextOptions {
  std::string topic = "chat";
  Attributes attributes{};
  std::vector<std::string> destinations{};
  std::optional<std::string> id{};
  std::optional<int32_t> operation_type{};  // case index from 1
  std::optional<int32_t> version{};
  std::optional<std::string> reply_to{};
  std::vector<std::string> attached{};
  std::optional<bool> generated{};
  std::optional<bool> compress{};
  std::optional<std::string> sender = "alice";
  std::optional<uint64_t> total_length{};
  const Progress* progress = nullptr;
};

struct ByteOptions {
  std::string topic = "files";
  Attributes attributes{};
  std::vector<std::string> destinations{};
  std::optional<std::string> id{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> name{};
  std::optional<uint64_t> total_length{};
  std::optional<bool> compress{};
  std::optional<std::string> sender = "alice";
  const Progress* progress = nullptr;
};

ByteList encode(const TextOptions& o);
ByteList encode(const ByteOptions& o);

struct TextInfo {
  std::string id, topic;
  int64_t timestamp_ms = 0;
  std::optional<uint64_t> total_length;
  Attributes attributes;
  std::string mime_type;
  int32_t operation_type = 0;
  int32_t version = 0;
  std::optional<std::string> reply_to;
  std::vector<std::string> attached;
  bool generated = false;
  int32_t encryption_type = 0;
};
struct ByteInfo {
  std::string id, topic;
  int64_t timestamp_ms = 0;
  std::optional<uint64_t> total_length;
  Attributes attributes;
  std::string mime_type, name;
  int32_t encryption_type = 0;
};
TextInfo text_info(ByteList b);
ByteInfo byte_info(ByteList b);

// A DataStreamError: its case index and fields.
struct StreamFailure {
  int32_t index = 0;
  std::string reason;
  int32_t expected = 0, received = 0;
};
StreamFailure stream_failure(ByteList b);

using Progressed = std::optional<std::pair<uint64_t, std::optional<uint64_t>>>;

// ---- calls (each consumes a clone of the handle it is given) ----------------------

uint64_t outgoing_new(const PacketSink& sink, const Registry& registry);
uint64_t incoming_new(const Receiver& receiver, std::optional<uint64_t> cap = std::nullopt);
// polled_* : the manager and its queue.
std::pair<uint64_t, uint64_t> polled_incoming(std::optional<uint64_t> cap = std::nullopt);
std::pair<uint64_t, uint64_t> polled_outgoing(const Registry& registry);
void free_outgoing(uint64_t h);
void free_incoming(uint64_t h);

std::future<Outcome> send_text(uint64_t manager, const std::string& text, const TextOptions& o);
std::future<Outcome> send_bytes(uint64_t manager, const ByteList& data, const ByteOptions& o);
std::future<Outcome> send_file(uint64_t manager, const std::string& path, const ByteOptions& o);
// The writer's handle in `value` on success.
std::future<Outcome> stream_text(uint64_t manager, const TextOptions& o);
std::future<Outcome> stream_bytes(uint64_t manager, const ByteOptions& o);

Outcome write_text(uint64_t writer, const std::string& text);
Outcome write_bytes(uint64_t writer, const ByteList& data);
Outcome close_writer(uint64_t writer, bool text, std::optional<std::string> reason = std::nullopt,
                     const Attributes& attributes = {});
bool writer_open(uint64_t writer, bool text);
ByteList writer_info(uint64_t writer, bool text);
void free_writer(uint64_t writer, bool text);

void handle_packet(uint64_t incoming, const ByteList& packet, int32_t encryption_type = 1);
// The same with the packet already encoded as a bytes value (its length, then its bytes).
void handle_encoded_packet(uint64_t incoming, std::span<const uint8_t> encoded, int32_t encryption_type = 1);
void abort_all(uint64_t incoming);
void abort_from(uint64_t incoming, const std::string& identity);
uint64_t open_stream_count(uint64_t incoming);

// Reader calls; `text` picks the reader type.
std::future<Outcome> read_all(uint64_t reader, bool text);
std::future<Outcome> read_next(uint64_t reader, bool text);
Progressed next_progress(uint64_t reader, bool text);
ByteList reader_info(uint64_t reader, bool text);
void close_reader(uint64_t reader, bool text);
void free_reader(uint64_t reader, bool text);
// read_all's value: the bytes of a byte stream, the text of a text stream.
std::string read_all_value(const Outcome& o, bool text);

// Pulled queues: a pending pull, and what it ended with.
std::future<Outcome> next_opened(uint64_t queue);
std::future<Outcome> next_closed(uint64_t queue);
std::future<Outcome> next_packets(uint64_t queue);
void close_stream_queue(uint64_t queue);
void close_packet_queue(uint64_t queue);
void free_stream_queue(uint64_t queue);
void free_packet_queue(uint64_t queue);
// The OpenedStream in a next_opened outcome, or none.
std::optional<Opened> opened_of(const Outcome& o);
std::optional<std::vector<ByteList>> packets_of(const Outcome& o);

zv::proto::DataPacket decode_packet(const ByteList& p);

// A sender and a receiver joined by the host's push delegates.
struct PushLoop {
  explicit PushLoop(int32_t protocol = 2, std::vector<int32_t> caps = {2, 3});  // PacketTrailer, deflate
  ~PushLoop();
  std::vector<zv::proto::DataPacket> first_batch();

  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<PacketSink> sink;
  uint64_t incoming = 0, outgoing = 0;
};

}  // namespace zv::test::streams
