// StreamError: every failure of a data-stream operation, one case each.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/messages.h"

namespace zv::ds {

using EncryptionType = proto::Encryption_Type;

struct StreamError {
  // In this order; the exported error has the case of the same position.
  enum class Kind : uint8_t {
    AlreadyClosed,
    AbnormalEnd,             // reason: the reason text
    Utf8,                    // reason: the decoder's error text
    InvalidHeader,
    MissedChunk,
    LengthExceeded,
    Incomplete,
    SendFailed,
    Io,                      // reason: the I/O error's text
    Internal,
    EncryptionTypeMismatch,  // expected, received
    HeaderTooLarge,
    PayloadTooLarge,
    Decompression,
    InvalidFileName,
  };

  Kind kind;
  std::string reason;
  EncryptionType expected{};
  EncryptionType received{};

  static StreamError of(Kind k) { return StreamError{k, {}, {}, {}}; }
  static StreamError abnormal_end(std::string reason) { return {Kind::AbnormalEnd, std::move(reason), {}, {}}; }
  static StreamError utf8(std::string text) { return {Kind::Utf8, std::move(text), {}, {}}; }
  static StreamError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static StreamError encryption_mismatch(EncryptionType expected, EncryptionType received) {
    return {Kind::EncryptionTypeMismatch, {}, expected, received};
  }

  std::string display() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

}  // namespace zv::ds
