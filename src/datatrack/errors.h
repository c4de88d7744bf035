// Errors that data-track operations return to the host.
#pragma once

#include <cstdint>
#include <string>

#include "datatrack/schema.h"

namespace zv::datatrack {

struct PublishError {
  // Declaration order is the exported case order.
  enum class Kind : uint8_t {
    NotAllowed,
    DuplicateName,
    InvalidName,
    Timeout,
    LimitReached,
    Disconnected,
    InvalidSchema,
    Internal,
  };
  Kind kind = Kind::Internal;
  SchemaError schema{SchemaError::Kind::Incompatible};  // InvalidSchema
  std::string message{};                                // Internal

  static PublishError of(Kind k) { return {k, {SchemaError::Kind::Incompatible}, {}}; }
  static PublishError invalid_schema(SchemaError e) { return {Kind::InvalidSchema, e, {}}; }
  static PublishError internal(std::string message) {
    return {Kind::Internal, {SchemaError::Kind::Incompatible}, std::move(message)};
  }

  std::string display() const;
  friend bool operator==(const PublishError&, const PublishError&) = default;
};

struct DataTrackSubscribeError {
  enum class Kind : uint8_t { Unpublished, Timeout, Disconnected, Internal };
  Kind kind = Kind::Internal;
  std::string message{};  // Internal

  static DataTrackSubscribeError of(Kind k) { return {k, {}}; }
  static DataTrackSubscribeError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  std::string display() const;
  friend bool operator==(const DataTrackSubscribeError&, const DataTrackSubscribeError&) = default;
};

// Reason why a data track frame could not be pushed.
enum class PushFrameErrorReason : uint8_t { TrackUnpublished, QueueFull };
std::string display(PushFrameErrorReason reason);

// A signal response handed in by the host is unusable.
struct HandleSignalResponseError {
  enum class Kind : uint8_t { Decode, EmptyMessage, UnsupportedType, Internal };
  Kind kind = Kind::Internal;
  std::string message{};  // Decode: the decoder's text; Internal: the conversion's text

  static HandleSignalResponseError decode(std::string decoder_text) { return {Kind::Decode, std::move(decoder_text)}; }
  static HandleSignalResponseError empty_message() { return {Kind::EmptyMessage, {}}; }
  static HandleSignalResponseError unsupported_type() { return {Kind::UnsupportedType, {}}; }
  static HandleSignalResponseError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

  std::string display() const;
  friend bool operator==(const HandleSignalResponseError&, const HandleSignalResponseError&) = default;
};

}  // namespace zv::datatrack
