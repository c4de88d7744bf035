// DecodeError: the error of every protobuf decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType t) noexcept;

class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    InvalidVarint,
    RecursionLimitReached,
    InvalidWireType,
    InvalidKey,
    InvalidTag,
    UnexpectedWireType,
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroupTag,
    InvalidString,
  };

  // One nesting level the failure passed through: the message and its field
  // (a oneof member is recorded under the oneof's name).
  struct Frame {
    std::string_view message;
    std::string_view field;
    friend bool operator==(const Frame&, const Frame&) = default;
  };

  DecodeError() = default;
  explicit DecodeError(Kind kind) : kind_(kind) {}
  static DecodeError invalid_wire_type(std::uint64_t value) {
    DecodeError e(Kind::InvalidWireType);
    e.value_ = value;
    return e;
  }
  static DecodeError invalid_key(std::uint64_t key) {
    DecodeError e(Kind::InvalidKey);
    e.value_ = key;
    return e;
  }
  static DecodeError unexpected_wire_type(WireType actual, WireType expected) {
    DecodeError e(Kind::UnexpectedWireType);
    e.actual_ = actual;
    e.expected_ = expected;
    return e;
  }

  Kind kind() const { return kind_; }
  // The bad wire-type number (InvalidWireType) or the key as read (InvalidKey).
  std::uint64_t value() const { return value_; }
  WireType actual() const { return actual_; }
  WireType expected() const { return expected_; }
  // Innermost level first.
  const std::vector<Frame>& stack() const { return stack_; }
  void push(std::string_view message, std::string_view field) { stack_.push_back({message, field}); }

  // The kind's own text, e.g. "buffer underflow".
  std::string description() const;
  // "failed to decode Protobuf message: " then "{message}.{field}: " per level, then the description.
  std::string display() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  Kind kind_ = Kind::InvalidVarint;
  WireType actual_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  std::uint64_t value_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace zv::proto
