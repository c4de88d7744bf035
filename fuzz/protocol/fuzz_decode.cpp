// Decodes the input as each message handed in from outside; whatever decodes
// must re-encode to exactly encoded_len bytes and be stable under a second round.
#include <cstdlib>

#include "protocol/messages.h"

namespace {

using namespace zv::proto;

template <class T>
void round(const zv::Bytes& in) {
  auto first = decode<T>(in);
  if (!first) {
    if (first.error().display().empty()) std::abort();
    return;
  }
  const zv::Bytes once = encode(*first);
  if (once.size() != encoded_len(*first)) std::abort();
  auto second = decode<T>(once);
  if (!second) std::abort();
  const zv::Bytes twice = encode(*second);
  if (!(once == twice)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zv::Bytes in = zv::Bytes::copy_from(std::span<const std::uint8_t>(data, size));
  round<SignalRequest>(in);
  round<SignalResponse>(in);
  round<DataPacket>(in);
  round<SessionDescription>(in);
  if (auto r = decode<SignalResponse>(in)) {
    // Debug texts and kind names of whatever arrives.
    if (debug_text(*r).empty()) std::abort();
    (void)kind_name(*r);
  }
  return 0;
}
