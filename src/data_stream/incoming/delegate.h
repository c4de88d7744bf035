// Where the incoming manager reports the streams it opens and ends. The export
// layer adapts the host's delegate to this; the pulled queue implements it in
// the library. The manager's forwarder makes one call at a time, in event order;
// a call that throws is logged and the forwarder goes on.
#pragma once

#include <string>

#include "data_stream/incoming/reader.h"

namespace zv::ds {

class IncomingDataStreamManagerDelegate {
 public:
  virtual ~IncomingDataStreamManagerDelegate() = default;
  virtual void on_byte_stream_opened(ByteStreamReader reader, std::string identity) = 0;
  virtual void on_text_stream_opened(TextStreamReader reader, std::string identity) = 0;
  // Exactly once per opened stream, after its open.
  virtual void on_stream_closed(std::string stream_id, std::string identity) = 0;
};

}  // namespace zv::ds
