// OutgoingManager: sends data streams to the other participants of a room.
//
// Every packet leaves through the manager's request channel and its forwarder
// task on the core runtime, which hands one request at a time to the host's
// delegate. The one-shot sends, the file send and the writers prepare their
// packets on the thread that polls them, where the registry and progress
// delegates are also called. Copies of a manager share one forwarder; releasing
// the last copy cancels it.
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
