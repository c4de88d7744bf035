// The join request of the single peer connection path: a JoinRequest wrapped
// in a WrappedJoinRequest (gzip-compressed when that is strictly shorter) and
// Base64-encoded (URL-safe alphabet, padded) into the "join_request" parameter.
#pragma once

#include <optional>
#include <string>

#include "protocol/messages.h"
#include "signaling/options.h"

namespace zv::signaling {

struct SignalUrlParams;
struct ClientFacts;

proto::ClientInfo build_client_info(const SignalOptions& options, const ClientFacts& facts);
proto::JoinRequest build_join_request(const SignalOptions& options, const SignalUrlParams& params,
                                      const ClientFacts& facts);
// The wrapper around an encoded JoinRequest.
proto::WrappedJoinRequest wrap_join_request(const Bytes& encoded_join_request);
// The value of "join_request".
std::string join_request_param(const SignalOptions& options, const SignalUrlParams& params,
                               const ClientFacts& facts);

}  // namespace zv::signaling
