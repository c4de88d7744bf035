// Reads arbitrary bytes as a data-track packet; whatever reads must write back
// to a packet that reads the same, and the payload must stay a slice of the input.
#include <cstdlib>

#include "datatrack/packet.h"

using namespace zv::datatrack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv::Bytes input = zv::Bytes::copy_from(std::span(data, size));
  auto packet = deserialize(input);
  if (!packet.ok()) {
    (void)packet.error().display();
    return 0;
  }
  if (!packet->payload.empty() &&
      (!packet->payload.shares_storage_with(input) || packet->payload.data() + packet->payload.size() != input.end()))
    std::abort();
  zv::Bytes again = serialize(*packet);
  if (again.size() != header_len(*packet) + packet->payload.size()) std::abort();
  auto reread = deserialize(again);
  if (!reread.ok() || !(*reread == *packet)) std::abort();
  return 0;
}
