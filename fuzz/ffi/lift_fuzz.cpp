// Lifts every value kind from arbitrary bytes: no crash, no leak, and every
// failure is one of the boundary's conversion texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "ffi/frame.h"
#include "ffi/value.h"

namespace {

using namespace zv::ffi;

// Cases count from 1, so 0 is an invalid index, as are negative numbers and anything above 3.
enum class Level : int32_t { A = 1, B = 2, C = 3 };

}  // namespace

namespace zv::ffi {
template <>
struct Conv<Level> {
  static Level read(Reader& r) {
    // Four bytes, signed: 00 00 00 04 gives i = 4 and the text "Invalid Level enum value: 4",
    // while FF FF FF FF gives -1, which is why the pattern in known_text allows a minus sign. The
    // range test must come before the cast, or a Level with no matching case would get out.
    int32_t i = r.get_be<int32_t>();
    if (i < 1 || i > 3) lift_fail(fmt::format("Invalid Level enum value: {}", i));
    return static_cast<Level>(i);
  }
};
}  // namespace zv::ffi

namespace {

bool known_text(const std::string& t) {
  static const std::regex known(
      "not enough bytes remaining in buffer \\([0-9]+ < [0-9]+\\)|"
      "junk data left in buffer after lifting \\(count: [0-9]+\\)|"
      "unexpected byte for Boolean|unexpected tag byte for Option|"
      "out of range integral type conversion attempted|"
      "invalid utf-8 sequence of [0-9]+ bytes from index [0-9]+|"
      "incomplete utf-8 byte sequence from index [0-9]+|"
      "overflow in Duration::new|Invalid Level enum value: -?[0-9]+");
  // regex_match needs the whole text to fit one alternative, so a known message with extra words
  // around it counts as unknown.
  return std::regex_match(t, known);
}

template <class T>
void lift_one(const uint8_t* data, size_t size) {
  // The cast to int32_t can't overflow, because the entry point turns away inputs above 1 MiB.
  ValueBuffer b = buffer_from_bytes(HostBytes{static_cast<int32_t>(size), data}, nullptr);
  ArgBuf arg(b);
  try {
    T v = lift<T>(arg);
    (void)v;
  } catch (const LiftError& e) {
    // A LiftError is the expected outcome for most bytes; only its wording is judged. An exception
    // of another type is not caught here and ends the run.
    if (!known_text(e.text)) {
      std::fprintf(stderr, "unexpected conversion text: %s\n", e.text.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const uint8_t* p = data + 1;
  // May be 0: a one-byte input lifts its type from an empty buffer.
  const size_t n = size - 1;
  // Byte 0 picks the type, so 23 gives case 3, a vector of strings. Changing the divisor or the
  // case order gives saved inputs another meaning.
  switch (data[0] % 10) {
    case 0: lift_one<uint32_t>(p, n); break;
    case 1: lift_one<bool>(p, n); break;
    case 2: lift_one<std::optional<std::string>>(p, n); break;
    case 3: lift_one<std::vector<std::string>>(p, n); break;
    case 4: lift_one<zv::Bytes>(p, n); break;
    case 5: lift_one<std::vector<std::optional<zv::Bytes>>>(p, n); break;
    case 6: lift_one<std::map<std::string, std::vector<int64_t>>>(p, n); break;
    case 7: lift_one<zv::Duration>(p, n); break;
    case 8: lift_one<std::vector<Level>>(p, n); break;
    case 9: lift_one<std::optional<std::map<std::string, std::optional<zv::Duration>>>>(p, n); break;
  }
  return 0;
}
