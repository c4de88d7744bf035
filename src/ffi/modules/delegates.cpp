// What a failed host call of a delegate or provider becomes: a host failure
// that is not a readable declared error is that error's Failed case with the
// host's text.
#include "ffi/callback.h"
#include "ffi/modules/delegates.h"
#include "ffi/types_gen.h"

namespace zv::ffi {

ds::PacketDeliveryError callback_error(const HostCallError<ds::PacketDeliveryError>& e) {
  return ds::PacketDeliveryError{ds::PacketDeliveryError::Kind::Failed, e.message};
}

datatrack::EncryptionError callback_error(const HostCallError<datatrack::EncryptionError>& e) {
  return datatrack::EncryptionError{e.message};
}

datatrack::DecryptionError callback_error(const HostCallError<datatrack::DecryptionError>& e) {
  return datatrack::DecryptionError{e.message};
}

}  // namespace zv::ffi
