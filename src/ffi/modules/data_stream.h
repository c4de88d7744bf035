// The objects of the data-stream exports: each carries the feature's own object
// (the readers are in delegates.h, as the incoming delegate hands them out).
#pragma once

#include <memory>
#include <utility>

#include "data_stream/incoming/manager.h"
#include "data_stream/outgoing/manager.h"
#include "data_stream/outgoing/stream_writer.h"
#include "data_stream/polled/queues.h"

namespace zv::ffi {

class OutgoingDataStreamManager {
 public:
  explicit OutgoingDataStreamManager(ds::OutgoingManager m) : core(std::move(m)) {}
  const ds::OutgoingManager core;
};

class IncomingDataStreamManager {
 public:
  explicit IncomingDataStreamManager(ds::IncomingManager m) : core(std::move(m)) {}
  const ds::IncomingManager core;
};

class TextStreamWriter {
 public:
  explicit TextStreamWriter(ds::TextStreamWriter w) : core(std::move(w)) {}
  const ds::TextStreamWriter core;
};

class ByteStreamWriter {
 public:
  explicit ByteStreamWriter(ds::ByteStreamWriter w) : core(std::move(w)) {}
  const ds::ByteStreamWriter core;
};

// The queues are shared with the managers they stand in for as delegates.
class IncomingStreamQueue {
 public:
  explicit IncomingStreamQueue(std::shared_ptr<ds::IncomingStreamQueue> q) : core(std::move(q)) {}
  const std::shared_ptr<ds::IncomingStreamQueue> core;
};

class OutgoingPacketQueue {
 public:
  explicit OutgoingPacketQueue(std::shared_ptr<ds::OutgoingPacketQueue> q) : core(std::move(q)) {}
  const std::shared_ptr<ds::OutgoingPacketQueue> core;
};

}  // namespace zv::ffi
