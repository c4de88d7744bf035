// In-process fakes of the encryption providers.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "async/broadcast.h"
#include "datatrack/e2ee.h"
#include "datatrack/frame.h"

namespace zv::test {

using namespace ::zv::datatrack;

// XORs every byte with the key index; IVs count up from the first byte given.
// Queued failures are returned first, one per call.
class FakeEncryption : public EncryptionProvider {
 public:
  uint8_t key_index = 3;
  uint8_t next_iv = 0x10;
  std::deque<std::string> failures;
  std::vector<Bytes> calls;

  Result<EncryptedPayload, EncryptionError> encrypt(Bytes payload) override {
    calls.push_back(payload);
    if (!failures.empty()) {
      std::string reason = std::move(failures.front());
      failures.pop_front();
      return Err(EncryptionError{std::move(reason)});
    }
    EncryptedPayload out{.payload = xor_bytes(payload, key_index), .key_index = key_index};
    out.iv.fill(next_iv++);
    return out;
  }

  static Bytes xor_bytes(const Bytes& in, uint8_t key) {
    auto [out, p] = Bytes::uninitialized(in.size());
    for (size_t i = 0; i < in.size(); ++i) p[i] = static_cast<uint8_t>(in[i] ^ key);
    return out;
  }
};

// Undoes FakeEncryption; fails for IVs that start with `fail_iv`.
class FakeDecryption : public DecryptionProvider {
 public:
  struct Call {
    EncryptedPayload payload;
    std::string sender;
  };
  std::vector<Call> calls;
  int fail_iv = -1;

  Result<Bytes, DecryptionError> decrypt(EncryptedPayload payload, std::string sender) override {
    calls.push_back({payload, sender});
    if (payload.iv[0] == fail_iv) return Err(DecryptionError{"bad key"});
    return FakeEncryption::xor_bytes(payload.payload, payload.key_index);
  }
};

// A frame broadcast that nobody reads, for pipelines whose frames the test takes
// from process_packet.
inline async::broadcast::Sender<DataTrackFrame> unread_frames() {
  return async::broadcast::channel<DataTrackFrame>(1).first;
}

}  // namespace zv::test
