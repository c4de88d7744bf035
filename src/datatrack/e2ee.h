// End-to-end encryption hooks. The library does no cryptography for data tracks:
// the host supplies an encryption provider to the publisher and a decryption
// provider to the subscriber, and the library carries the key index and IV that
// the encryption returns inside every packet of the frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace zv::datatrack {

// Exactly 12 bytes inside the library; crosses the boundary as a byte string.
using InitializationVector = std::array<uint8_t, 12>;

// Converts a byte string read from the host; any length but 12 fails with
// "IV must be exactly 12 bytes".
Result<InitializationVector, std::string> iv_from_bytes(std::span<const uint8_t> bytes);

// Encrypted payload and metadata required for decryption.
struct EncryptedPayload {
  Bytes payload;
  InitializationVector iv{};
  uint8_t key_index = 0;

  friend bool operator==(const EncryptedPayload&, const EncryptedPayload&) = default;
};

// An error indicating a payload could not be encrypted (single case `Failed`).
struct EncryptionError {
  std::string reason;

  std::string display() const { return "Encryption failed: " + reason; }
  friend bool operator==(const EncryptionError&, const EncryptionError&) = default;
};

// An error indicating a payload could not be decrypted (single case `Failed`).
struct DecryptionError {
  std::string reason;

  std::string display() const { return "Decryption failed: " + reason; }
  friend bool operator==(const DecryptionError&, const DecryptionError&) = default;
};

// Provider for encrypting payloads for E2EE. Called once per frame from the
// track's task, never once per packet.
class EncryptionProvider {
 public:
  virtual ~EncryptionProvider() = default;
  // Encrypts the given payload being sent by the local participant.
  virtual Result<EncryptedPayload, EncryptionError> encrypt(Bytes payload) = 0;
};

// Provider for decrypting payloads for E2EE. Called once per complete frame
// from the subscription's task.
class DecryptionProvider {
 public:
  virtual ~DecryptionProvider() = default;
  // Decrypts the given payload received from a remote participant; the sender
  // identity lets the provider pick the sender's key.
  virtual Result<Bytes, DecryptionError> decrypt(EncryptedPayload payload, std::string sender_identity) = 0;
};

}  // namespace zv::datatrack
