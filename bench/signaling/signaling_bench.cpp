// Signalling latency through the C interface, as a host drives it: a request sent
// with `SignalSession.send` until the fake media server has read it, and the
// server's answer until `SignalEventQueue.next_event` returns it. Beside it, in the
// same run, a raw Beast WebSocket echo round trip on loopback (a client's write
// and read against a server that writes back what it reads).
//
// Each sample carries its send time: the request's candidate holds the host's
// clock when the send started, the answer's the server's clock when it was sent
// (one process, one steady clock). Counters: p50 and p99 in µs of each leg and of
// the round trip; the round trip's p50 over the raw echo's p50 as `ratio_p50`;
// "ctxsw/op" per round trip (the server's threads are this process's and count).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/context_switches.h"
#include "host/beast_servers.h"
#include "host/fake_media_server.h"
#include "signaling/boundary_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace signal_host;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Msg = zv::proto::SignalRequest::Message;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double percentile_us(std::vector<int64_t> ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  const size_t i = std::min(ns.size() - 1, static_cast<size_t>(p * static_cast<double>(ns.size())));
  return static_cast<double>(ns[i]) / 1000.0;
}

double raw_echo_p50_us = 0;

// ---- the reference: raw Beast WebSocket echo

asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
  beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_await ws.async_accept(asio::use_awaitable);
  ws.binary(true);
  beast::flat_buffer buffer;
  try {
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
  }
}

void BM_RawWebSocketEcho(benchmark::State& state) {
  host::LoopbackAcceptor server(&echo);
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  const std::string message(40, 'x');  // about a Trickle request's size
  beast::flat_buffer buffer;
  std::vector<int64_t> rtt;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    const int64_t t0 = now_ns();
    ws.write(asio::buffer(message));
    ws.read(buffer);
    rtt.push_back(now_ns() - t0);
    buffer.consume(buffer.size());
  }
  switches.report(state);
  ws.close(beast::websocket::close_code::normal);
  raw_echo_p50_us = percentile_us(rtt, 0.5);
  state.counters["rtt_p50_us"] = raw_echo_p50_us;
  state.counters["rtt_p99_us"] = percentile_us(rtt, 0.99);
}

// ---- the session through the C interface

struct Legs {
  std::mutex mu;
  std::vector<int64_t> to_server;  // send start -> the server has read it
};

// Answers the join, then every Trickle with a Trickle stamped with its send time.
host::FakeMediaServer::Script echo_script(std::shared_ptr<Legs> legs) {
  return [legs](host::WsPeer& peer) -> asio::awaitable<void> {
    peer.send(host::scripts::join_message(host::scripts::sample_join()));
    for (;;) {
      auto request = co_await peer.next_request();
      if (!request) co_return;
      const auto* trickle = std::get_if<Msg::TrickleRequest>(&request->message);
      if (!trickle) continue;
      const int64_t read_at = now_ns();
      {
        std::lock_guard lock(legs->mu);
        legs->to_server.push_back(read_at - std::stoll(trickle->value.candidate_init));
      }
      zv::proto::TrickleRequest answer;
      answer.candidate_init = std::to_string(now_ns());
      zv::proto::SignalResponse response;
      response.message = zv::proto::SignalResponse::Message::Trickle{std::move(answer)};
      peer.send(response);
    }
  };
}

uint64_t clone_session(uint64_t session) {
  host::Status st;
  return zorvane_ffi_fn_clone_signalsession(session, &st);
}

// The next Trickle event's server stamp; 0 if the queue ends first.
int64_t next_trickle_stamp(uint64_t events) {
  for (;;) {
    host::Status st;
    Outcome o = finish_buffer(zorvane_ffi_fn_method_signaleventqueue_next_event(
        zorvane_ffi_fn_clone_signaleventqueue(events, &st)));
    if (o.code != 0) return 0;
    Dec d(std::move(o.buffer));
    if (d.u8() == 0) return 0;   // none
    if (d.i32() != 1) continue;  // Closed
    ByteList payload = d.bytes();
    auto r = zv::proto::decode<zv::proto::SignalResponse>(zv::Bytes::copy_from(payload));
    if (!r) continue;
    if (const auto* t = std::get_if<zv::proto::SignalResponse::Message::Trickle>(&r->message))
      return std::stoll(t->value.candidate_init);
  }
}

void BM_SessionRoundTrip(benchmark::State& state) {
  if (register_ws_client() != 0) {
    state.SkipWithError("no WebSocket client");
    return;
  }
  auto legs = std::make_shared<Legs>();
  host::FakeMediaServer server;
  server.ws("/rtc", {101, {}, echo_script(legs), true});
  Outcome connected = finish_buffer(zorvane_ffi_fn_func_connect_signal_session(
      host::to_buffer(server.url("ws")), host::to_buffer("tok"), host::to_buffer(options()),
      host::to_buffer(Enc().none())));
  auto c = connected.code == 0 ? connected_from(std::move(connected.buffer)) : std::nullopt;
  if (!c) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<int64_t> to_host, rtt;
  zv::bench::ContextSwitches switches;
  for (auto _ : state) {
    const int64_t t0 = now_ns();
    zv::proto::SignalRequest request;
    request.message = Msg::TrickleRequest{zv::proto::TrickleRequest{}};
    std::get<Msg::TrickleRequest>(request.message).value.candidate_init = std::to_string(t0);
    Outcome sent = finish_void(
        zorvane_ffi_fn_method_signalsession_send(clone_session(c->session), host::to_buffer(Enc().bytes(encoded(request)))));
    const int64_t stamp = sent.code == 0 ? next_trickle_stamp(c->events) : 0;
    const int64_t t1 = now_ns();
    if (stamp == 0) {
      state.SkipWithError("the session ended");
      break;
    }
    to_host.push_back(t1 - stamp);
    rtt.push_back(t1 - t0);
  }
  switches.report(state);
  (void)finish_void(zorvane_ffi_fn_method_signalsession_close(clone_session(c->session)));
  host::Status a, b;
  zorvane_ffi_fn_free_signalsession(c->session, &a);
  zorvane_ffi_fn_free_signaleventqueue(c->events, &b);

  std::vector<int64_t> to_server;
  {
    std::lock_guard lock(legs->mu);
    to_server = legs->to_server;
  }
  state.counters["send_p50_us"] = percentile_us(to_server, 0.5);
  state.counters["send_p99_us"] = percentile_us(to_server, 0.99);
  state.counters["event_p50_us"] = percentile_us(to_host, 0.5);
  state.counters["event_p99_us"] = percentile_us(to_host, 0.99);
  const double p50 = percentile_us(rtt, 0.5);
  state.counters["rtt_p50_us"] = p50;
  state.counters["rtt_p99_us"] = percentile_us(rtt, 0.99);
  if (raw_echo_p50_us > 0) state.counters["ratio_p50"] = p50 / raw_echo_p50_us;
}

// The reference first, so that the ratio is taken within the run.
BENCHMARK(BM_RawWebSocketEcho)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
