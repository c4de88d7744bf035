// The host's side of the exported signalling interface, shared by its tests and
// its benchmark: futures driven to completion, the registered WebSocket client and
// encoded arguments.
#pragma once

#include <cstdint>
#include <optional>

#include "host/future_outcome.h"
#include "host/harness.h"
#include "host/net_host.h"
#include "protocol/messages.h"

namespace signal_host {

using host::ByteList;
using host::Dec;
using host::Enc;
using host::FutureDriver;
using host::NetHost;

using host::finish_buffer;
using host::finish_void;
using host::Outcome;

// Registers the host's WebSocket client once per process; the code of that call.
inline int register_ws_client() {
  static const int code = [] {
    host::Status st;
    zorvane_net_fn_func_set_ws_client(NetHost::instance().make_ws_client(), &st);
    return st.code();
  }();
  return code;
}

inline ByteList options(bool with_caps = false, uint32_t connect_timeout_ms = 2000) {
  Enc e;
  e.boolean(true).boolean(false);                // auto_subscribe, adaptive_stream
  e.str("cpp").some().str("1.2").none();         // sdk_options
  e.boolean(false);                              // single_peer_connection
  e.some().duration(connect_timeout_ms / 1000, connect_timeout_ms % 1000 * 1'000'000);  // connect_timeout
  e.boolean(false);                              // region_failover
  e.none();                                      // protocol_version
  if (with_caps) e.some().i32(0); else e.none();  // client_capabilities
  return e.take();
}

// The handles and the join response of a connected session.
struct Connected {
  uint64_t session = 0;
  uint64_t events = 0;
  zv::proto::JoinResponse join;
};

// Reads the value of a successful connect; none if it does not decode.
inline std::optional<Connected> connected_from(ByteList value) {
  Dec d(std::move(value));
  Connected c;
  c.session = d.u64();
  ByteList join = d.bytes();
  c.events = d.u64();
  auto decoded = zv::proto::decode<zv::proto::JoinResponse>(zv::Bytes::copy_from(join));
  if (d.remaining() != 0 || !decoded) return std::nullopt;
  c.join = std::move(*decoded);
  return c;
}

inline ByteList encoded(const zv::proto::SignalRequest& r) { return zv::proto::encode(r).to_vector(); }

}  // namespace signal_host
