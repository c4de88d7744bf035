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
  // Once per opened stream that ends while the manager is held, after its
  // open. The streams still open when the manager is released end for their
  // readers ("Data stream connection closed") but are not reported here: the
  // forwarder stops at the release, and no event after it is delivered.
  virtual void on_stream_closed(std::string stream_id, std::string identity) = 0;
};

}  // namespace zv::ds
