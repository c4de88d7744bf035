/*
 * Turns the server URL a host supplies into the WebSocket URL for a join or resume, and derives
 * the validate and region settings URLs. The signal URL is parsed, checked and mapped to ws or wss
 * before any path or query is added. Client details then go either into separate query pairs or
 * into one join_request value. The validate URL starts from a finished signal URL, the region URL
 * from the raw text.
 */
#include "signaling/signal_url.h"

#include <string>

#include "signaling/join_request.h"

namespace zv::signaling {

namespace {

Result<net::Url, SignalSessionError> parse_url(std::string_view text) {
  auto parsed = net::Url::parse(text);
  if (!parsed) return Err(SignalSessionError::url_parse(parsed.error().display()));
  return std::move(parsed).value();
}

// Writes the non-v1 form, one query pair per fact. Optional values that are unset or empty leave
// out their key instead of sending it blank.
void append_v0_params(net::Url& url, const SignalOptions& o, const SignalUrlParams& p, const ClientFacts& f) {
  url.append_query_pair("sdk", o.sdk_options.sdk);
  url.append_query_pair("os", f.os);
  url.append_query_pair("os_version", f.os_version);
  url.append_query_pair("device_model", f.device_model);
  url.append_query_pair("protocol", std::to_string(o.protocol));
  url.append_query_pair("client_protocol", std::to_string(o.client_protocol));
  url.append_query_pair("auto_subscribe", o.auto_subscribe ? "1" : "0");
  url.append_query_pair("adaptive_stream", o.adaptive_stream ? "1" : "0");
  if (o.sdk_options.sdk_version) url.append_query_pair("version", *o.sdk_options.sdk_version);
  if (o.sdk_options.other_sdks && !o.sdk_options.other_sdks->empty())
    url.append_query_pair("other_sdks", *o.sdk_options.other_sdks);
  if (!o.capabilities.empty()) {
    std::string caps;
    for (const int32_t c : o.capabilities) {
      // The separator goes in only once something is written, so two names give "a,b" with no
      // leading comma.
      if (!caps.empty()) caps += ',';
      caps += capability_wire_name(c);
    }
    url.append_query_pair("capabilities", caps);
  }
  if (p.reconnect) {
    url.append_query_pair("reconnect", "1");
    url.append_query_pair("sid", p.participant_sid);
    // A resume without a reason still sends reconnect=1 and the sid.
    if (p.reconnect_reason) url.append_query_pair("reconnect_reason", std::to_string(*p.reconnect_reason));
  }
}

}  // namespace

ClientFacts gather_client_facts(const DevicePlatform& platform) {
  ClientFacts f;
  // When the device cannot be read the model stays empty, and the URL is still built.
  if (auto info = platform.device_info()) f.device_model = std::move(info->model);
  f.os = platform.os_name();
  f.os_version = platform.os_version();
  return f;
}

Result<net::Url, SignalSessionError> build_signal_url(std::string_view text, const SignalOptions& options,
                                                      const SignalUrlParams& params,
                                                      const DevicePlatform& platform) {
  auto parsed = parse_url(text);
  if (!parsed) return parsed;
  net::Url url = std::move(parsed).value();
  // A WebSocket URI carries no fragment, so none reaches the host.
  url.set_fragment(std::nullopt);
  const auto host = url.host();
  if (!host || host->empty()) return Err(SignalSessionError::url_parse("missing host or scheme"));

  // Taken before any rewrite, so the error below names the scheme the caller passed.
  const std::string scheme = url.scheme();
  if (scheme == "https") {
    url.set_scheme("wss");
  } else if (scheme == "http") {
    url.set_scheme("ws");
  } else if (scheme != "wss" && scheme != "ws") {
    return Err(SignalSessionError::url_parse("unsupported scheme: " + scheme));
  }

  url.push_path_segment("rtc");
  if (params.single_peer_connection) url.push_path_segment("v1");

  const ClientFacts facts = gather_client_facts(platform);
  if (params.single_peer_connection) {
    url.append_query_pair("join_request", join_request_param(options, params, facts));
  } else {
    append_v0_params(url, options, params, facts);
  }
  return url;
}

net::Url build_validate_url(const net::Url& signal_url) {
  net::Url url = signal_url;
  url.set_fragment(std::nullopt);
  // Expects a URL from build_signal_url, whose scheme is ws or wss; anything but wss becomes http.
  url.set_scheme(url.scheme() == "wss" ? "https" : "http");
  url.push_path_segment("validate");
  return url;
}

Result<std::string, SignalSessionError> build_region_settings_url(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return Err(std::move(parsed).error());
  net::Url url = std::move(parsed).value();
  // Other schemes, https and http among them, pass through unchanged.
  if (url.scheme() == "wss") {
    url.set_scheme("https");
  } else if (url.scheme() == "ws") {
    url.set_scheme("http");
  }
  url.set_pathname("/settings/regions");
  return url.href();
}

}  // namespace zv::signaling
