// OutgoingManager: sends data streams to the other participants of a room.
//
// Every packet leaves through the manager's request channel and its forwarder
// task on the core runtime, which hands one request at a time to the host's
// delegate. The one-shot sends, the file send and the writers prepare their
// packets on the thread that polls them, where the registry and progress
// delegates are also called.
//
// Rules:
// - Order: requests reach the host in the order they were queued, one
//   on_packets_available call per request and one call at a time; a request's
//   packets stay in their order. A send or writer queues its next request only
//   after the host took the one before, so a stream's packets arrive in order.
// - Queues: the request channel is unbounded, so a send never waits for room;
//   it holds at most one request per send or writer call in progress (each
//   waits for its reply) and one trailer per open stream released unclosed.
//   A request holds its packets (a one-shot send's whole payload, as slices).
// - Host objects: the delegate is held by the forwarder alone and released
//   once, on a runtime worker, when the forwarder ends; a pending
//   on_packets_available call is released once, when the host completes it or
//   when the forwarder drops it. The registry is shared by the manager's copies
//   and the sends in progress, and released by whichever of them goes last, on
//   its thread. A send's progress delegate lives as long as that send, and is
//   released on the thread that completes or drops it.
// - Release: copies of a manager share one forwarder. Releasing the last copy
//   fires its token: the forwarder drops the delivery in progress and ends, the
//   requests still queued get no reply, and sends and writes still waiting, or
//   made later, fail with Internal.
#pragma once

#include <memory>
#include <string>

#include "async/cancel.h"
#include "async/wait.h"
#include "base/bytes.h"
#include "base/result.h"
#include "data_stream/common/error.h"
#include "data_stream/common/stream_info.h"
#include "data_stream/outgoing/delegates.h"
#include "data_stream/outgoing/options.h"
#include "data_stream/outgoing/request.h"
#include "data_stream/outgoing/stream_writer.h"

namespace zv::ds {

class OutgoingManager {
 public:
  // Spawns the forwarder on the core runtime.
  OutgoingManager(std::shared_ptr<OutgoingDataStreamManagerDelegate> delegate,
                  std::shared_ptr<RemoteParticipantRegistryDelegate> registry);

  // The whole payload in one delivery: a single packet when every recipient
  // takes it and it fits, else header, chunks and trailer. Compressed (raw
  // deflate, level 6) when allowed, supported and strictly shorter.
  async::awaitable<Result<ByteStreamInfo, StreamError>> send_bytes(Bytes data, SendByteOptions options) const;
  // As send_bytes; the text is checked to be UTF-8 first (Utf8, nothing sent).
  async::awaitable<Result<TextStreamInfo, StreamError>> send_text(std::string text, SendTextOptions options) const;
  // Streams a regular file in chunks, compressing on the fly when supported.
  async::awaitable<Result<ByteStreamInfo, StreamError>> send_file(std::string path, SendByteOptions options) const;

  async::awaitable<Result<TextStreamWriter, StreamError>> stream_text(StreamTextOptions options) const;
  async::awaitable<Result<ByteStreamWriter, StreamError>> stream_bytes(StreamByteOptions options) const;

  // What every send of this manager shares.
  struct Shared {
    std::shared_ptr<RemoteParticipantRegistryDelegate> registry;
    PacketRequestSender requests;
    async::DropGuard cancel_on_release;
  };

 private:
  std::shared_ptr<Shared> s_;
};

// The file send, given the manager's shared parts.
async::awaitable<Result<ByteStreamInfo, StreamError>> send_file_with(std::shared_ptr<OutgoingManager::Shared> s,
                                                                    std::string path, SendByteOptions options);

}  // namespace zv::ds
