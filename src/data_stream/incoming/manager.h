// IncomingManager: reassembles the data streams that other participants send.
//
// handle_packet_received decodes a DataPacket and queues it without waiting; a
// loop task on the core runtime owns every stream and takes the inputs in queue
// order. Streams are told apart by their sender's identity and their id, so one
// participant's packets never reach another's stream. Opened and closed streams
// go to the delegate through a forwarder task; the data goes to the readers.
// Copies of a manager share one loop; releasing the last copy shuts it down,
// which ends every open stream with an abnormal end.
//
// Of a packet, only a chunk's or a single packet's content outlives its
// decoding; a content that is less than half of its packet is copied out, so a
// stream holds at most twice what its limits let it receive (plus a queue entry
// per chunk; empty chunks are not queued), whatever else its packets carry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/cancel.h"
#include "async/mpsc.h"
#include "async/wait.h"
#include "base/bytes.h"
#include "data_stream/common/error.h"
#include "data_stream/incoming/delegate.h"

namespace zv::ds {

inline constexpr uint64_t DEFAULT_MAX_PAYLOAD_BYTE_LENGTH = 5'000'000'000;
// Streams one sender identity may hold open at once; headers beyond are dropped.
inline constexpr size_t MAX_OPEN_STREAMS_PER_SENDER = 1000;

namespace incoming {
struct Input;
}

class IncomingManager {
 public:
  // Starts the loop, the forwarder and the shutdown watcher on the core runtime.
  explicit IncomingManager(std::shared_ptr<IncomingDataStreamManagerDelegate> delegate,
                           std::optional<uint64_t> max_payload_byte_length = std::nullopt);

  // Decodes `packet` and queues its header, chunk or trailer, with the
  // encryption type it arrived under; anything else is dropped. Never waits.
  void handle_packet_received(const Bytes& packet, EncryptionType encryption_type) const;
  // Fail every open stream, or those of one sender, with an abnormal end.
  void abort_all_streams() const;
  void abort_streams_from(std::string identity) const;
  // Streams open when the loop reaches this request (single-packet streams never count).
  async::awaitable<uint64_t> open_stream_count() const;

  uint64_t max_payload_byte_length() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace zv::ds
