// RawStream: one open outgoing stream in the incremental framing. The header
// went out when it opened; each write_chunk is one delivery; close sends the
// trailer. Released while open, it queues a trailer without reason, which the
// forwarder sends on the core runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/wait.h"
#include "base/bytes.h"
#include "base/result.h"
#include "data_stream/common/framing.h"
#include "data_stream/outgoing/request.h"

namespace zv::ds {

class RawStream {
 public:
  // Sends the header of `info` (which must hold no content) as a request of one
  // packet; the stream exists once the host took it.
  static async::awaitable<Result<RawStream, StreamError>> open(const OutgoingStreamInfo& info,
                                                               Destinations destinations,
                                                               std::optional<std::string> sender_identity,
                                                               PacketRequestSender requests);

  RawStream(RawStream&& o) noexcept;
  RawStream& operator=(RawStream&&) = delete;
  ~RawStream();

  // Sends one chunk. Success advances the index and the count of bytes sent; a
  // failure closes the stream and leaves both alone.
  async::awaitable<Status<StreamError>> write_chunk(Bytes content);
  // Sends the trailer; AlreadyClosed (nothing sent) when the stream is closed.
  // The stream is closed afterwards whatever the trailer's fate.
  async::awaitable<Status<StreamError>> close(std::optional<std::string> reason,
                                              std::optional<AttributeMap> attributes);

  const std::optional<uint64_t>& total_length() const { return total_length_; }
  uint64_t next_chunk_index() const { return next_chunk_index_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  const std::string& id() const { return id_; }
  bool closed() const { return closed_; }

 private:
  RawStream(std::optional<uint64_t> total_length, std::string id, Destinations destinations,
            std::optional<std::string> sender_identity, PacketRequestSender requests);

  std::optional<uint64_t> total_length_;
  uint64_t next_chunk_index_ = 0;
  uint64_t bytes_sent_ = 0;
  std::string id_;
  Destinations destinations_;
  std::optional<std::string> sender_identity_;
  PacketRequestSender requests_;
  bool closed_ = false;
  bool owns_ = true;  // false once moved from
};

}  // namespace zv::ds
