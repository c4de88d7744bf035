// IncomingManager: reassembles the data streams that other participants send.
//
// handle_packet_received decodes a DataPacket on the caller's thread and queues
// what it carries without waiting; a loop task on the core runtime owns every
// stream (a StreamAssembly) and takes its inputs in queue order. Streams are
// told apart by their sender's identity and their id, so one participant's
// packets never reach another's stream. Opened and closed streams go to the
// delegate through a forwarder task; the data goes to the readers.
//
// Rules:
// - Order: packets, aborts, open_stream_count, reader closes (queued by the
//   thread that closes the reader) and the shutdown share one input channel and
//   take effect strictly in the order they were queued, so open_stream_count
//   sees every input queued before it. The delegate is called one event at a
//   time, in the order the loop produced them; a stream's close follows its
//   open.
// - Queues: the input channel and the event channel are unbounded, so no
//   caller ever waits and no control input is lost while the loop runs; what
//   they hold grows with what the host hands in and with how slowly its
//   delegate returns. A reader's chunk channel is unbounded too, but holds at
//   most what its stream may receive: of a packet only the content outlives its
//   decoding, and a content that is less than half of its packet is copied out,
//   so a stream holds at most twice its announced length or the cap, plus a
//   queue entry per chunk (empty chunks are not queued), whatever else its
//   packets carry. A sender holds at most MAX_OPEN_STREAMS_PER_SENDER streams
//   open; a closed reader drops what it holds.
// - Host objects: the delegate is held by the forwarder alone and released
//   once, on a runtime worker, when the forwarder ends. Readers are the
//   library's own; each holds its stream's chunks until it is closed or
//   released.
// - Release: copies of a manager share one loop. Releasing the last copy fires
//   the manager's token: the forwarder ends (a delegate call in progress
//   completes; no later event is delivered) and a watcher queues the shutdown,
//   at which the loop, after the inputs queued before it, fails every open
//   stream with AbnormalEnd "Data stream connection closed" and ends. The host
//   gets no on_stream_closed for the streams open at that moment; their readers
//   see the abnormal end.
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
#include "data_stream/incoming/assembly.h"
#include "data_stream/incoming/delegate.h"

namespace zv::ds {

inline constexpr uint64_t DEFAULT_MAX_PAYLOAD_BYTE_LENGTH = 5'000'000'000;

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
