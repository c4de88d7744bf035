// Test helper for the differential tests: reads lines "<Message> <hex>" and
// answers "OK <hex of the re-encoded message>" or "ERR <decode error text>".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace {

using namespace zv::proto;

// Expects pairs of hex digits with no spaces between them, the form to_hex below produces: "0a03"
// gives the bytes 10 and 3.
std::vector<std::uint8_t> from_hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(const zv::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

template <class T>
std::string roundtrip(const zv::Bytes& in) {
  auto r = decode<T>(in);
  if (!r) return "ERR " + r.error().display();
  zv::Bytes out = encode(*r);
  // A wrong size is reported as an answer of its own, so it shows up as a difference instead of
  // passing unnoticed.
  if (out.size() != encoded_len(*r)) return "ERR encoded_len mismatch";
  return "OK " + to_hex(out);
}

}  // namespace

int main() {
  std::string line;
  // One answer is written per input line. std::cin is tied to std::cout, so the answer is flushed
  // before the next read, and a caller can wait for it.
  while (std::getline(std::cin, line)) {
    const auto sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    // A line without a space is a name with an empty message.
    const zv::Bytes in = zv::Bytes::from_vector(from_hex(sp == std::string::npos ? "" : line.substr(sp + 1)));
    std::string answer = "ERR unknown message " + name;
// Expands to one test per message type and relies on the locals name, in and answer. If no name
// matches, the answer set above stays.
#define ZV_ROUNDTRIP(cpp, proto) \
  if (name == proto) answer = roundtrip<cpp>(in);
    ZV_PROTO_MESSAGES(ZV_ROUNDTRIP)
#undef ZV_ROUNDTRIP
    std::cout << answer << '\n';
  }
  return 0;
}
