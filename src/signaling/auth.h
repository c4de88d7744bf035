// The "Authorization" header every signalling request carries. The token is
// checked before it is put into any header, so a token with a control byte
// never reaches a host request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/types.h"
#include "signaling/error.h"

namespace zv::signaling {

// "Bearer {token}", or TokenFormat when a byte of it is below 0x20 (other than
// TAB) or DEL. Bytes from 0x80 pass.
Result<std::string, SignalSessionError> bearer_header_value(std::string_view token);

// The single header {"Authorization", bearer_header_value(token)}.
Result<std::vector<net::Header>, SignalSessionError> authorization_headers(std::string_view token);

}  // namespace zv::signaling
