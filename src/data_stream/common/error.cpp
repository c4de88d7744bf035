/*
 * Turns a StreamError into its message text. Kinds that carry a reason or a pair of encryption
 * types put them in the text, and the others give a fixed sentence.
 */
#include "data_stream/common/error.h"

#include <fmt/format.h>

namespace zv::ds {
namespace {

std::string_view encryption_name(EncryptionType t) {
  switch (t) {
    case EncryptionType::None: return "None";
    case EncryptionType::Gcm: return "Gcm";
    case EncryptionType::Custom: return "Custom";
  }
  // A value outside the three cases falls through the switch to here and reads as None.
  return "None";
}

}  // namespace

std::string StreamError::display() const {
  switch (kind) {
    case Kind::AlreadyClosed: return "stream has already been closed";
    case Kind::AbnormalEnd: return fmt::format("stream closed abnormally: {}", reason);
    case Kind::Utf8: return fmt::format("UTF-8 decoding error: {}", reason);
    case Kind::InvalidHeader: return "incoming header was invalid";
    case Kind::MissedChunk: return "expected chunk index to be exactly one more than the previous";
    case Kind::LengthExceeded: return "read length exceeded total length specified in stream header";
    case Kind::Incomplete: return "stream data is incomplete";
    case Kind::SendFailed: return "unable to send packet";
    case Kind::Io: return fmt::format("I/O error: {}", reason);
    case Kind::Internal: return "internal error";
    case Kind::EncryptionTypeMismatch:
      return fmt::format("encryption type mismatch: expected {}, received {}", encryption_name(expected),
                         encryption_name(received));
    case Kind::HeaderTooLarge: return "stream header exceeds maximum size";
    case Kind::PayloadTooLarge: return "stream payload exceeds maximum size";
    case Kind::Decompression: return "decompression failed";
    case Kind::InvalidFileName: return "file name must be a plain file name without path separators or '..'";
  }
  // The switch has no default label, so a compiler can warn when a newly added Kind has no text.
  // Only a value that names no Kind gets this far.
  return "internal error";
}

}  // namespace zv::ds
