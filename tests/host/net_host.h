// The test host's HttpClient, WsClient and WsConnection, as a host SDK would
// implement them: C tables registered with the library, objects behind odd
// handles, and the network work done with Boost.Beast on the host's own thread.
// Every call the library makes is recorded so tests can check order and
// arguments.
//
// An HTTP URL that starts with "script:" is not fetched: the request entry
// completes at once, inside the entry, with a scripted outcome:
//   script:ok      status 0, a 200 response with one header and the body "ok"
//   script:http404 status 1, TransportError Http { status: 404 }
//   script:message status 2, the message "host says no"
//   script:badindex status 1, a TransportError with case index 6
//   script:junk    status 0, a valid response followed by two stray bytes
//   script:never   never completes (only the HostFuture's free ends it)
//
// A fault can be armed for one call of one operation (scripted requests aside;
// for close only Hang):
//   Fail       completes at once, inside the entry, with a transport error
//   Hang       never completes; only the HostFuture's free ends it
//   Twice      completes as usual, then calls the completion a second time
//   Inline     waits for the outcome inside the entry and completes before returning
//   AfterFree  never completes while awaited; completes with an error right after
//              the HostFuture's free, from the host's own thread
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class HostOp { Request, Connect, Send, Recv, Close };
enum class Fault { Fail, Hang, Twice, Inline, AfterFree };
enum class HostTable { Http, Ws, Connection };

class NetHost {
 public:
  // Registers the three tables on first use.
  static NetHost& instance();
  // The same host with no table registered by this call.
  static NetHost& bare();
  static void register_table(HostTable t);

  // The `nth` call of `op` from now (counting from 1) takes `fault`; every other
  // call works. Arming again replaces the fault.
  void arm(HostOp op, Fault fault, int nth = 1);
  void disarm();
  // Every later send writes its frame and completes only after `delay` (0: at
  // once); disarm resets it. A HostFuture freed meanwhile writes nothing.
  void set_send_delay(std::chrono::milliseconds delay);
  // Every later send (recv) entry first holds the calling thread for `hold`; a
  // send with `inline_done` then also waits for its outcome and completes inside
  // the entry, before it returns (as Fault::Inline does for one call). An armed
  // fault of the call takes precedence over `inline_done`. disarm resets both.
  void set_send_entry(std::chrono::milliseconds hold, bool inline_done);
  void set_recv_hold(std::chrono::milliseconds hold);
  // Whether the armed call has been made.
  bool fired() const;

  // A new host object with one reference; its handle is odd.
  uint64_t make_http_client();
  uint64_t make_ws_client();
  // Adds a reference to a host object, as the table's clone entry does.
  uint64_t retain(uint64_t handle);

  // "request <h> <method> <url> [name: value, ...] body=<none|n>",
  // "connect <h> <url> [..] timeout_ms=<n>", "send <h> <n>", "recv <h>", "close <h>",
  // "clone <h>", "free <h>", "future-free <op>"; in call order.
  std::vector<std::string> events() const;
  void clear_events();
  // Calls of the table's free entry for the handle.
  int frees(uint64_t handle) const;
  // Calls whose HostFuture the host filled and the library has not freed yet.
  size_t pending_calls() const;
  // Host objects still referenced.
  size_t live_objects() const;

  // The first connection handle the host handed out since the last clear_events.
  uint64_t last_connection() const;
};

}  // namespace host
