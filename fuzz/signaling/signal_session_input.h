// The input format of fuzz_signal_session, shared by the target and the seed
// writer: a flags byte, then frames of a 2-byte big-endian length and the bytes;
// the length kLinkEnd starts the next link (a last lone byte is a length with
// no bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "protocol/messages.h"

namespace zv::fuzzing {

inline constexpr uint8_t kPrefixJoin = 1;
inline constexpr uint8_t kSinglePeerConnection = 2;
inline constexpr uint8_t kEndWithError = 4;
inline constexpr uint8_t kPings = 8;
inline constexpr uint16_t kLinkEnd = 0xFFFF;
// Later link ends are ignored, which bounds the restarts of one input.
inline constexpr size_t kMaxLinks = 8;

// The join response that kPrefixJoin puts in front.
inline proto::SignalResponse valid_join(bool pings) {
  proto::JoinResponse j;
  proto::ParticipantInfo p;
  p.sid = "PA_1";
  p.identity = "alice";
  j.participant = p;
  j.server_version = "1.0.0";
  j.ping_interval = pings ? 1 : 0;
  j.ping_timeout = pings ? 2 : 0;
  proto::SignalResponse r;
  r.message = proto::SignalResponse::Message::Join{std::move(j)};
  return r;
}

struct SessionInput {
  uint8_t flags = 0;
  std::vector<std::vector<Bytes>> links;  // never empty
};

inline SessionInput split_session_input(std::span<const uint8_t> in) {
  SessionInput out;
  out.links.emplace_back();
  if (in.empty()) return out;
  out.flags = in[0];
  if (out.flags & kPrefixJoin) out.links[0].push_back(proto::encode(valid_join(out.flags & kPings)));
  size_t at = 1;
  while (at < in.size()) {
    uint16_t len = in[at];
    if (at + 1 < in.size()) len = static_cast<uint16_t>(len << 8 | in[at + 1]);
    at += 2;
    if (len == kLinkEnd) {
      if (out.links.size() < kMaxLinks) out.links.emplace_back();
      continue;
    }
    const size_t take = std::min<size_t>(len, at < in.size() ? in.size() - at : 0);
    out.links.back().push_back(Bytes::copy_from(in.subspan(std::min(at, in.size()), take)));
    at += take;
  }
  return out;
}

// The inverse, for writing seeds.
inline std::vector<uint8_t> join_session_input(uint8_t flags, const std::vector<std::vector<Bytes>>& links) {
  std::vector<uint8_t> out{flags};
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out.insert(out.end(), {0xFF, 0xFF});
    for (const Bytes& f : links[i]) {
      out.push_back(static_cast<uint8_t>(f.size() >> 8));
      out.push_back(static_cast<uint8_t>(f.size()));
      out.insert(out.end(), f.span().begin(), f.span().end());
    }
  }
  return out;
}

}  // namespace zv::fuzzing
