// The join URL (both forms) and the two HTTP URLs derived from a signal URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/url.h"
#include "protocol/messages.h"
#include "signaling/device.h"
#include "signaling/error.h"
#include "signaling/options.h"

namespace zv::signaling {

// What a join or resume adds to the server URL besides the options.
struct SignalUrlParams {
  bool single_peer_connection = false;     // true: the v1 form with one "join_request"
  bool reconnect = false;                  // true for a resume
  std::optional<int32_t> reconnect_reason; // a ReconnectReason number
  std::string participant_sid;             // the join response's SID, for a resume
  std::optional<proto::SessionDescription> publisher_offer;  // v1 only
};

// The client facts a join reports, gathered anew for every URL.
struct ClientFacts {
  std::string os;
  std::string os_version;
  std::string device_model;  // empty when the device cannot be read
};
ClientFacts gather_client_facts(const DevicePlatform& platform);

// Parses `url`, maps http(s) to ws(s), appends "rtc" (and "v1") and the client
// parameters; a fragment is dropped. UrlParse with the parser's text, "missing
// host or scheme" or "unsupported scheme: {}".
Result<net::Url, SignalSessionError> build_signal_url(std::string_view url, const SignalOptions& options,
                                                      const SignalUrlParams& params,
                                                      const DevicePlatform& platform = system_platform());

// The signal URL with scheme https (from wss) or http, and "validate" appended;
// the query is kept, a fragment dropped.
net::Url build_validate_url(const net::Url& signal_url);

// `url` with ws(s) mapped to http(s) and the path "/settings/regions"; the query is kept.
Result<std::string, SignalSessionError> build_region_settings_url(std::string_view url);

}  // namespace zv::signaling
