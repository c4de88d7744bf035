/*
 * Turns a decode failure into text. The kind selects the description, which fills in the stored
 * value or wire types where the kind has them, and display puts the recorded message and field
 * levels in front of it.
 */
#include "protocol/decode_error.h"

#include <fmt/format.h>

namespace zv::proto {

std::string_view wire_type_name(WireType t) noexcept {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enumerators, since an enum can hold one after a cast.
  return "?";
}

std::string DecodeError::description() const {
  switch (kind_) {
    case Kind::InvalidVarint: return "invalid varint";
    case Kind::RecursionLimitReached: return "recursion limit reached";
    case Kind::InvalidWireType: return fmt::format("invalid wire type value: {}", value_);
    case Kind::InvalidKey: return fmt::format("invalid key value: {}", value_);
    case Kind::InvalidTag: return "invalid tag value: 0";
    case Kind::UnexpectedWireType:
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual_), wire_type_name(expected_));
    case Kind::BufferUnderflow: return "buffer underflow";
    case Kind::DelimitedLengthExceeded: return "delimited length exceeded";
    case Kind::UnexpectedEndGroupTag: return "unexpected end group tag";
    case Kind::InvalidString: return "invalid string value: data is not UTF-8 encoded";
  }
  return {};
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Levels come out in the order they were pushed: Inner.id, then Outer.child, then a buffer
  // underflow ends in "Inner.id: Outer.child: buffer underflow".
  for (const Frame& f : stack_) {
    out.append(f.message);
    out += '.';
    out.append(f.field);
    out += ": ";
  }
  out += description();
  return out;
}

}  // namespace zv::proto
