#include "host/net_host.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/beast_transports.h"
#include "host/harness.h"

namespace host {

namespace {

// Only Connection is ever compared, in State::add; the entries tell objects apart by whether conn
// is set.
enum class ObjKind { Http, Ws, Connection };

// What a handle stands for. refs starts at 1 for the reference handed out with the handle; clone
// and retain raise it, and the free that brings it to 0 erases the object.
struct Obj {
  ObjKind kind;
  int refs = 1;
  // Null for Http and Ws objects, so State::connection gives null for their handles just as for
  // unknown ones.
  std::shared_ptr<BeastWsConnection> conn;
};

struct Op {
  std::optional<Cancel> cancel;
  std::function<void()> after_free;
  bool completed = false;  // a completed operation needs no cancel
};

// calls counts the matching calls since arming. With nth = 2 the first call makes it 1 and works,
// the second makes it 2 and takes the fault, and the third makes it 3 and works again, so the
// fault fires once without being disarmed.
struct Armed {
  HostOp op;
  Fault fault;
  int nth;
  int calls = 0;
};

struct State {
  std::mutex mu;
  std::map<uint64_t, Obj> objects;
  std::map<uint64_t, int> frees;
  std::map<uint64_t, Op> ops;
  std::set<uint64_t> freed_ops;
  std::vector<std::string> events;
  uint64_t next_handle = 1;
  uint64_t next_op = 1;
  uint64_t last_connection = 0;
  std::optional<Armed> armed;
  bool fired = false;
  std::chrono::milliseconds send_delay{0};
  std::chrono::milliseconds send_hold{0};
  std::chrono::milliseconds recv_hold{0};
  bool send_inline = false;
  // Must stay above http and ws: members are initialised in declaration order, and both are built
  // from it.
  HostIo io;
  BeastHttp http{io};
  BeastWs ws{io};

  // The fault this call of `op` takes, if it is the armed one.
  std::optional<Fault> take_fault(HostOp op) {
    std::lock_guard lock(mu);
    // The tests short-circuit, so only calls of the armed operation are counted.
    if (!armed || armed->op != op || ++armed->calls != armed->nth) return std::nullopt;
    fired = true;
    return armed->fault;
  }
  void event(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  uint64_t add(Obj o) {
    std::lock_guard lock(mu);
    uint64_t h = next_handle;
    next_handle += 2;
    if (o.kind == ObjKind::Connection && last_connection == 0) last_connection = h;
    objects.emplace(h, std::move(o));
    return h;
  }
  // Returns a shared_ptr copy, so the connection outlives a concurrent free of its last handle for
  // as long as the caller holds it.
  std::shared_ptr<BeastWsConnection> connection(uint64_t h) {
    std::lock_guard lock(mu);
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : it->second.conn;
  }
};

State& state() {
  // Never deleted, so callbacks that run during process exit still find it.
  static State* s = new State();
  return *s;
}

// --- encoding --------------------------------------------------------------------

std::string headers_text(const HeaderList& hs) {
  std::string out = "[";
  for (size_t i = 0; i < hs.size(); ++i) out += (i ? ", " : "") + hs[i].first + ": " + hs[i].second;
  return out + "]";
}

// Reads a count, then that many name and value pairs. A negative count gives no headers, and a
// decoding failure ends the loop early.
HeaderList read_headers(ValueBuffer b) {
  Dec d(take(b));
  HeaderList hs;
  int32_t n = d.i32();
  for (int32_t i = 0; i < n && d.ok(); ++i) {
    // The name gets its own statement because the evaluation order of two d.str() calls in one
    // argument list is unspecified and could swap name and value.
    std::string name = d.str();
    hs.emplace_back(std::move(name), d.str());
  }
  return hs;
}

// Writes the case index, then only the payload that case has: a message for 2 and 5, a status for
// 3, nothing for the others. {3, {}, 404} becomes an i32 of 3 and a u16 of 404.
Enc encode_failure(const Failure& f) {
  Enc e;
  e.i32(f.index);
  if (f.index == 2 || f.index == 5) e.str(f.message);
  if (f.index == 3) e.u16(f.status);
  return e;
}

Enc encode_response(const HttpReply& r) {
  Enc e;
  e.u16(r.status).i32(static_cast<int32_t>(r.headers.size()));
  for (const auto& [n, v] : r.headers) e.str(n).str(v);
  e.bytes(r.body);
  return e;
}

// Fills the unused half of a result without allocating.
constexpr ValueBuffer kEmpty{0, 0, nullptr};

HostCallResult value_result(const Enc& value) { return {to_buffer(value), {0, kEmpty}}; }
// Below, code 1 goes with an encoded Failure and code 2 with a plain text message.
HostCallResult error_result(int8_t code, const Enc& error) { return {kEmpty, {code, to_buffer(error)}}; }

// --- HostFuture -------------------------------------------------------------------

void future_free(uint64_t op) {
  State& s = state();
  std::optional<Cancel> cancel;
  std::function<void()> after_free;
  {
    std::lock_guard lock(s.mu);
    s.events.push_back(fmt::format("future-free {}", op));
    if (!s.freed_ops.insert(op).second) ADD_FAILURE() << "HostFuture " << op << " freed twice";
    auto it = s.ops.find(op);
    if (it != s.ops.end()) {
      if (!it->second.completed) cancel = it->second.cancel;
      after_free = std::move(it->second.after_free);
      s.ops.erase(it);
    }
  }
  if (cancel) (*cancel)();  // the operation still completes, and the library discards it
  if (after_free) boost::asio::post(s.io.io(), std::move(after_free));
}

// The operation is in ops before its id reaches the HostFuture, so a free finds it however early
// it comes.
uint64_t new_op(HostFuture* f) {
  State& s = state();
  std::lock_guard lock(s.mu);
  uint64_t id = s.next_op++;
  s.ops[id] = Op{};
  f->handle = id;
  f->free = &future_free;
  return id;
}

// Runs `f` on the record of `op` under the state's lock, if the op is still live.
template <class F>
void update_op(uint64_t op, F f) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.ops.find(op);
  if (it != s.ops.end()) f(it->second);
}

void set_cancel(uint64_t op, Cancel c) {
  update_op(op, [&](Op& o) { o.cancel = std::move(c); });
}
void set_completed(uint64_t op) {
  update_op(op, [](Op& o) { o.completed = true; });
}
void set_after_free(uint64_t op, std::function<void()> f) {
  update_op(op, [&](Op& o) { o.after_free = std::move(f); });
}

// --- faults ---------------------------------------------------------------------------

template <class R>
using CompleteFn = void (*)(uint64_t, R);

// A completion that carries no buffer, so a library that ignores it leaks nothing.
template <class R>
R stray_result() {
  if constexpr (std::is_same_v<R, HostCallResult>)
    return {kEmpty, {1, kEmpty}};
  else
    return {{1, kEmpty}};
}

// Runs one call: `start(done)` does the real work, calls `done` with the outcome
// once and returns what cancels it; `failure()` builds the outcome of Fail and
// AfterFree. Without a fault the outcome goes to `complete` as it comes.
template <class R, class Start, class MakeFailure>
void run_call(std::optional<Fault> fault, CompleteFn<R> complete, uint64_t data, HostFuture* fut,
              MakeFailure failure, Start start) {
  if (fault == Fault::Fail) {
    complete(data, failure());
    return;
  }
  const uint64_t op = new_op(fut);
  if (!fault) {
    set_cancel(op, start([complete, data, op](R r) {
      set_completed(op);
      complete(data, r);
    }));
  } else if (fault == Fault::Twice) {
    set_cancel(op, start([complete, data](R r) {
      complete(data, r);
      complete(data, stray_result<R>());
    }));
  } else if (fault == Fault::Inline) {
    auto p = std::make_shared<std::promise<R>>();
    set_cancel(op, start([p](R r) { p->set_value(r); }));
    complete(data, p->get_future().get());
  } else if (fault == Fault::AfterFree) {
    set_after_free(op, [complete, data, failure] { complete(data, failure()); });
  }
  // Hang: only the HostFuture's free ends the call.
}

Failure injected() { return {2, "injected fault"}; }

// --- table entries ------------------------------------------------------------------

void obj_free(uint64_t h) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Recorded and counted before the lookup, so a free of an unknown handle shows up in events and
  // frees too.
  s.events.push_back(fmt::format("free {}", h));
  ++s.frees[h];
  auto it = s.objects.find(h);
  if (it == s.objects.end()) {
    ADD_FAILURE() << "free of unknown host handle " << h;
    return;
  }
  if (--it->second.refs == 0) s.objects.erase(it);
}

uint64_t obj_clone(uint64_t h) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.events.push_back(fmt::format("clone {}", h));
  auto it = s.objects.find(h);
  if (it == s.objects.end()) {
    ADD_FAILURE() << "clone of unknown host handle " << h;
    return h;
  }
  // A clone is the same handle with one more reference, so each clone needs its own free.
  ++it->second.refs;
  return h;
}

void http_request(uint64_t h, ValueBuffer method, ValueBuffer url, ValueBuffer headers, ValueBuffer body,
                  void (*complete)(uint64_t, HostCallResult), uint64_t data, HostFuture* fut) {
  State& s = state();
  Dec md(take(method));
  const int32_t m = md.i32();
  const std::string u = take_string(url);
  const HeaderList hs = read_headers(headers);
  Dec bd(take(body));
  std::optional<Octets> b;
  // The body is optional: a byte of 1 is followed by the bytes, otherwise there is none. The event
  // keeps body=0 and body=none apart.
  if (bd.u8() == 1) b = bd.bytes();
  const std::string verb = m == 1 ? "GET" : m == 2 ? "POST" : fmt::format("method#{}", m);
  s.event(fmt::format("request {} {} {} {} body={}", h, verb, u, headers_text(hs),
                      b ? std::to_string(b->size()) : "none"));

  // Checked before take_fault, so scripted requests neither take an armed fault nor count towards
  // nth.
  if (u.starts_with("script:")) {
    const std::string what = u.substr(7);
    if (what == "ok") {
      complete(data, value_result(encode_response({200, {{"X-Script", "1"}}, bytes_of("ok")})));
    } else if (what == "http404") {
      complete(data, error_result(1, encode_failure({3, {}, 404})));
    } else if (what == "message") {
      complete(data, error_result(2, Enc().raw("host says no")));
    } else if (what == "badindex") {
      complete(data, error_result(1, Enc().i32(6)));
    } else if (what == "junk") {
      Enc e = encode_response({200, {}, {}});
      e.u8(0xAA).u8(0xBB);
      complete(data, value_result(e));
    } else if (what == "never") {
      // Nothing keeps complete or data, so this call cannot complete.
      new_op(fut);
    } else {
      complete(data, error_result(1, encode_failure({5, "unknown script " + what})));
    }
    return;
  }
  run_call<HostCallResult>(
      s.take_fault(HostOp::Request), complete, data, fut, [] { return error_result(1, encode_failure(injected())); },
      [&](std::function<void(HostCallResult)> done) {
        // The outer lambda may capture by reference because run_call invokes it inside this frame.
        // The inner one outlives the frame and therefore copies done.
        return s.http.request(verb, u, hs, b, [done](std::variant<HttpReply, Failure> r) {
          if (r.index() == 0)
            done(value_result(encode_response(std::get<0>(r))));
          else
            done(error_result(1, encode_failure(std::get<1>(r))));
        });
      });
}

void ws_connect(uint64_t h, ValueBuffer url, ValueBuffer headers, uint64_t timeout_ms,
                void (*complete)(uint64_t, HostCallResult), uint64_t data, HostFuture* fut) {
  State& s = state();
  const std::string u = take_string(url);
  const HeaderList hs = read_headers(headers);
  s.event(fmt::format("connect {} {} {} timeout_ms={}", h, u, headers_text(hs), timeout_ms));
  run_call<HostCallResult>(
      s.take_fault(HostOp::Connect), complete, data, fut, [] { return error_result(1, encode_failure(injected())); },
      [&](std::function<void(HostCallResult)> done) {
        return s.ws.connect(u, hs, timeout_ms, [done](std::variant<std::shared_ptr<BeastWsConnection>, Failure> r) {
          if (r.index() == 1) {
            done(error_result(1, encode_failure(std::get<1>(r))));
            return;
          }
          // The object is created only once the connection is up; its single reference goes to the
          // library with the handle.
          const uint64_t conn = state().add(Obj{ObjKind::Connection, 1, std::get<0>(r)});
          done(value_result(Enc().u64(conn)));
        });
      });
}

void conn_send(uint64_t h, ValueBuffer frame, void (*complete)(uint64_t, HostCallResultVoid), uint64_t data,
               HostFuture* fut) {
  State& s = state();
  Dec d(take(frame));
  Octets f = d.bytes();
  s.event(fmt::format("send {} {}", h, f.size()));
  auto conn = s.connection(h);
  if (!conn) {
    complete(data, {{2, to_buffer(std::string_view("unknown connection"))}});
    return;
  }
  std::chrono::milliseconds delay, hold;
  bool inline_done;
  {
    std::lock_guard lock(s.mu);
    delay = s.send_delay;
    hold = s.send_hold;
    inline_done = s.send_inline;
  }
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  std::optional<Fault> fault = s.take_fault(HostOp::Send);
  if (!fault && inline_done) fault = Fault::Inline;
  run_call<HostCallResultVoid>(
      fault, complete, data, fut,
      [] { return HostCallResultVoid{{1, to_buffer(encode_failure(injected()))}}; },
      [&](std::function<void(HostCallResultVoid)> done) {
        BeastWsConnection::SendDone sent = [done](std::optional<Failure> r) {
          if (!r)
            done({{0, kEmpty}});
          else
            done({{1, to_buffer(encode_failure(*r))}});
        };
        if (delay.count() == 0) return conn->send(std::move(f), std::move(sent));
        // The frame goes after the delay; a cancel meanwhile sends nothing.
        // The timer lives as long as the signal that may still cancel it.
        struct Delayed {
          Delayed(boost::asio::io_context& io, std::chrono::milliseconds d) : timer(io, d) {}
          boost::asio::cancellation_signal signal;
          boost::asio::steady_timer timer;
        };
        auto delayed = std::make_shared<Delayed>(s.io.io(), delay);
        delayed->timer.async_wait(boost::asio::bind_cancellation_slot(
            delayed->signal.slot(), [conn, f = std::move(f), sent = std::move(sent)](boost::system::error_code ec) mutable {
              if (ec) {
                sent(Failure{4, {}});
                return;
              }
              (void)conn->send(std::move(f), std::move(sent));
            }));
        return Cancel(s.io.io(), std::shared_ptr<boost::asio::cancellation_signal>(delayed, &delayed->signal));
      });
}

void conn_recv(uint64_t h, void (*complete)(uint64_t, HostCallResult), uint64_t data, HostFuture* fut) {
  State& s = state();
  s.event(fmt::format("recv {}", h));
  std::chrono::milliseconds hold;
  {
    std::lock_guard lock(s.mu);
    hold = s.recv_hold;
  }
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  auto conn = s.connection(h);
  if (!conn) {
    complete(data, error_result(2, Enc().raw("unknown connection")));
    return;
  }
  run_call<HostCallResult>(
      s.take_fault(HostOp::Recv), complete, data, fut, [] { return error_result(1, encode_failure(injected())); },
      [&](std::function<void(HostCallResult)> done) {
        return conn->recv([done](std::variant<std::optional<Octets>, Failure> r) {
          if (r.index() == 1) {
            done(error_result(1, encode_failure(std::get<1>(r))));
            return;
          }
          const auto& frame = std::get<0>(r);
          Enc e;
          if (frame)
            e.some().bytes(*frame);
          else
            e.none();
          done(value_result(e));
        });
      });
}

void conn_close(uint64_t h, void (*complete)(uint64_t, HostCallResultVoid), uint64_t data, HostFuture* fut) {
  State& s = state();
  s.event(fmt::format("close {}", h));
  auto conn = s.connection(h);
  if (!conn) {
    complete(data, {{0, kEmpty}});
    return;
  }
  const uint64_t op = new_op(fut);
  // Hang: only the HostFuture's free ends the call.
  if (s.take_fault(HostOp::Close) == Fault::Hang) return;
  set_cancel(op, conn->close([complete, data] { complete(data, {{0, kEmpty}}); }));
}

// The three tables share free and clone because all handles live in one map. Static storage keeps
// the registered pointers valid.
const HttpClientVtable kHttpTable{&obj_free, &obj_clone, &http_request};
const WsClientVtable kWsTable{&obj_free, &obj_clone, &ws_connect};
const WsConnectionVtable kConnTable{&obj_free, &obj_clone, &conn_send, &conn_recv, &conn_close};

}  // namespace

NetHost& NetHost::bare() {
  static NetHost* h = [] {
    (void)state();
    return new NetHost();
  }();
  return *h;
}

void NetHost::register_table(HostTable t) {
  switch (t) {
    case HostTable::Http: zorvane_net_fn_init_callback_vtable_httpclient(&kHttpTable); break;
    case HostTable::Ws: zorvane_net_fn_init_callback_vtable_wsclient(&kWsTable); break;
    case HostTable::Connection: zorvane_net_fn_init_callback_vtable_wsconnection(&kConnTable); break;
  }
}

NetHost& NetHost::instance() {
  // The initialiser runs once, even with concurrent first callers, so later calls do not register
  // again.
  static NetHost* h = [] {
    for (HostTable t : {HostTable::Http, HostTable::Ws, HostTable::Connection}) register_table(t);
    return &bare();
  }();
  return *h;
}

void NetHost::arm(HostOp op, Fault fault, int nth) {
  std::lock_guard lock(state().mu);
  state().armed = Armed{op, fault, nth};
  state().fired = false;
}

void NetHost::disarm() {
  std::lock_guard lock(state().mu);
  state().armed.reset();
  state().send_delay = {};
  state().send_hold = {};
  state().recv_hold = {};
  state().send_inline = false;
}

void NetHost::set_send_entry(std::chrono::milliseconds hold, bool inline_done) {
  std::lock_guard lock(state().mu);
  state().send_hold = hold;
  state().send_inline = inline_done;
}

void NetHost::set_recv_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(state().mu);
  state().recv_hold = hold;
}

void NetHost::set_send_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state().mu);
  state().send_delay = delay;
}

bool NetHost::fired() const {
  std::lock_guard lock(state().mu);
  return state().fired;
}

uint64_t NetHost::make_http_client() { return state().add(Obj{ObjKind::Http, 1, nullptr}); }
uint64_t NetHost::make_ws_client() { return state().add(Obj{ObjKind::Ws, 1, nullptr}); }

// Unlike the clone entry, this records no event and ignores an unknown handle without failing the
// test.
uint64_t NetHost::retain(uint64_t handle) {
  std::lock_guard lock(state().mu);
  auto it = state().objects.find(handle);
  if (it != state().objects.end()) ++it->second.refs;
  return handle;
}

std::vector<std::string> NetHost::events() const {
  std::lock_guard lock(state().mu);
  return state().events;
}

void NetHost::clear_events() {
  std::lock_guard lock(state().mu);
  state().events.clear();
  // Lets add note the next connection as the first again. Objects, free counts and pending
  // operations are kept.
  state().last_connection = 0;
}

int NetHost::frees(uint64_t handle) const {
  std::lock_guard lock(state().mu);
  auto it = state().frees.find(handle);
  return it == state().frees.end() ? 0 : it->second;
}

size_t NetHost::pending_calls() const {
  std::lock_guard lock(state().mu);
  return state().ops.size();
}

size_t NetHost::live_objects() const {
  std::lock_guard lock(state().mu);
  return state().objects.size();
}

uint64_t NetHost::last_connection() const {
  std::lock_guard lock(state().mu);
  return state().last_connection;
}

}  // namespace host
