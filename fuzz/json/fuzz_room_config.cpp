// The room-configuration JSON reader on arbitrary bytes. Whatever it accepts
// and the writer can write must read back to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv::proto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = from_json<RoomConfiguration>(text);
  if (!first) return 0;
  auto written = to_json(*first);
  if (!written) return 0;  // an infinite or not-a-number double read from a string
  auto second = from_json<RoomConfiguration>(*written);
  if (!second || !(*second == *first)) std::abort();
  auto again = to_json(*second);
  if (!again || *again != *written) std::abort();
  return 0;
}
