/*
 * Builds the join request from the options, URL parameters and client facts, and packs it into
 * text for a URL. join_request_param() runs the whole chain: build, encode, wrap, encode the
 * wrapper, then Base64. The wrapper records whether its payload is compressed, so the two must be
 * set together.
 */
#include "signaling/join_request.h"

#include "base/base64.h"
#include "base/deflate.h"
#include "signaling/signal_url.h"

namespace zv::signaling {

proto::ClientInfo build_client_info(const SignalOptions& o, const ClientFacts& f) {
  proto::ClientInfo ci;
  ci.sdk = static_cast<proto::ClientInfo_Sdk>(sdk_number(o.sdk_options.sdk));
  ci.version = o.sdk_options.sdk_version.value_or("");
  ci.protocol = o.protocol;
  ci.os = f.os;
  ci.os_version = f.os_version;
  ci.device_model = f.device_model;
  ci.other_sdks = o.sdk_options.other_sdks.value_or("");
  ci.client_protocol = o.client_protocol;
  ci.capabilities.reserve(o.capabilities.size());
  // Numbers are cast unchecked, in their given order and with duplicates kept.
  for (const int32_t c : o.capabilities) ci.capabilities.push_back(static_cast<proto::ClientInfo_Capability>(c));
  return ci;
}

proto::JoinRequest build_join_request(const SignalOptions& o, const SignalUrlParams& p, const ClientFacts& f) {
  proto::JoinRequest jr;
  jr.client_info = build_client_info(o, f);
  proto::ConnectionSettings settings;
  settings.auto_subscribe = o.auto_subscribe;
  settings.adaptive_stream = o.adaptive_stream;
  jr.connection_settings = std::move(settings);
  // Optional fields are assigned only when there is something to send; an empty participant sid
  // counts as absent.
  if (p.publisher_offer) jr.publisher_offer = *p.publisher_offer;
  jr.reconnect = p.reconnect;
  if (p.reconnect_reason) jr.reconnect_reason = static_cast<proto::ReconnectReason>(*p.reconnect_reason);
  if (!p.participant_sid.empty()) jr.participant_sid = p.participant_sid;
  return jr;
}

proto::WrappedJoinRequest wrap_join_request(const Bytes& encoded) {
  proto::WrappedJoinRequest w;
  auto gz = gzip_compress(encoded.span(), 6);
  // Compression must succeed and save at least one byte: 120 bytes that compress to 120 are sent
  // as they are. A compression failure is thus no error for the caller.
  if (gz && gz->size() < encoded.size()) {
    w.compression = proto::WrappedJoinRequest_Compression::Gzip;
    w.join_request = Bytes::from_vector(std::move(gz).value());
  } else {
    w.compression = proto::WrappedJoinRequest_Compression::None;
    w.join_request = encoded;
  }
  return w;
}

std::string join_request_param(const SignalOptions& o, const SignalUrlParams& p, const ClientFacts& f) {
  // Encoding happens twice: the inner bytes must exist before they can be compressed, and the
  // wrapper around them is a message itself.
  const Bytes wrapped = proto::encode(wrap_join_request(proto::encode(build_join_request(o, p, f))));
  return base64_encode(wrapped.span(), Base64Kind::UrlSafe);
}

}  // namespace zv::signaling
