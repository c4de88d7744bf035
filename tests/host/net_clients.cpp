/*
 * Implements the library's HTTP and WebSocket client interfaces on top of Beast, recording each
 * call and letting a test choose how it ends. A call gets its number and behaviour from the shared
 * Ledger, then fails or answers at once, is parked, or goes to Beast, whose completion passes the
 * outcome through a oneshot channel to the waiting coroutine. Leaving the call records a free
 * under the same number. Clients and connections share ownership of the ledger, so it can outlive
 * the NetClients object.
 */
#include "host/net_clients.h"

#include <atomic>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "async/oneshot.h"

namespace host {

namespace {

using Call = NetClients::Call;
using Behaviour = NetClients::Behaviour;
using Mode = Behaviour::Mode;
namespace oneshot = zv::async::oneshot;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

// An index outside 1 to 4 becomes "other" and keeps its message; the status is used for index 3
// alone.
net::TransportError to_net(const Failure& f) {
  switch (f.index) {
    case 1: return net::TransportError::timeout();
    case 2: return net::TransportError::connection(f.message);
    case 3: return net::TransportError::http(f.status);
    case 4: return net::TransportError::closed();
    default: return net::TransportError::other(f.message);
  }
}

HeaderList to_list(const std::vector<net::Header>& hs) {
  HeaderList out;
  for (const auto& h : hs) out.emplace_back(h.name, h.value);
  return out;
}

// Two headers give "[a: 1, b: 2]" and an empty list gives "[]"; this text becomes part of the
// recorded events.
std::string headers_text(const std::vector<net::Header>& hs) {
  std::string out = "[";
  for (size_t i = 0; i < hs.size(); ++i) out += (i ? ", " : "") + hs[i].name + ": " + hs[i].value;
  return out + "]";
}

}  // namespace

// State shared by the clients and their connections. Members are destroyed in reverse order, so
// the parked senders go first and io goes after http and ws, which are built on it. The mutex
// guards the records and counters; live_connections is atomic because connections change it
// without the lock.
struct NetClients::Ledger {
  HostIo io;
  BeastHttp http{io};
  BeastWs ws{io};

  mutable std::mutex mu;
  std::vector<std::string> events;
  std::map<Call, Behaviour> behaviours;
  std::map<uint64_t, int> frees;
  uint64_t next_call = 1;
  size_t pending = 0;
  std::atomic<size_t> live_connections{0};
  // Senders of calls that never complete; dropped with the ledger.
  std::vector<std::shared_ptr<void>> parked;

  // The event and the number are taken under one lock, so the n-th event that is not a free
  // belongs to call n, which call_number relies on. The behaviour is copied out, so a later set
  // does not change a call already begun; a call type never set gets a default Behaviour.
  uint64_t begin(Call c, std::string text, Behaviour& out) {
    std::lock_guard lock(mu);
    events.push_back(std::move(text));
    ++pending;
    out = behaviours[c];
    return next_call++;
  }
  // Must run once for each begin, or pending drifts. Counting per id lets a test see a double free
  // as 2.
  void free(uint64_t id) {
    std::lock_guard lock(mu);
    events.push_back(fmt::format("free {}", id));
    ++frees[id];
    --pending;
  }
  void park(std::shared_ptr<void> p) {
    std::lock_guard lock(mu);
    parked.push_back(std::move(p));
  }
};

namespace {

using Ledger = NetClients::Ledger;

// Waits for a started call's outcome; none when the host dropped it. Leaving,
// with or without the outcome, records the free; leaving without it also cancels
// the Beast operation.
template <class T>
Awaitable<std::optional<T>> wait_host(std::shared_ptr<Ledger> ledger, uint64_t id, oneshot::Receiver<T> rx,
                                      std::optional<Cancel> cancel) {
  // Lives in the coroutine frame, so its destructor also runs when the frame is destroyed while
  // suspended. In that case done is still false and the Beast operation is cancelled before the
  // free is recorded. The references stay valid because the parameters outlive this local.
  struct Finish {
    Ledger& ledger;
    uint64_t id;
    const std::optional<Cancel>& cancel;
    bool done = false;
    ~Finish() {
      if (!done && cancel) (*cancel)();
      ledger.free(id);
    }
  } finish{*ledger, id, cancel};
  auto got = co_await rx.recv();
  // Set as soon as the wait resumes, even without a value, since there is then nothing left to
  // cancel.
  finish.done = true;
  if (!got) co_return std::nullopt;
  co_return std::move(got).value();
}

// Starts a call by its behaviour: Real runs `start(done)` on the host's thread,
// Never parks the completion for good. Fail is handled by the caller.
template <class T, class Start>
Awaitable<std::optional<T>> host_call(std::shared_ptr<Ledger> ledger, uint64_t id, Mode mode, Start start) {
  auto channel = oneshot::channel<T>();  // no structured binding in a coroutine (g++ 12)
  auto sender = std::make_shared<oneshot::Sender<T>>(std::move(channel.first));
  std::optional<Cancel> cancel;
  // A parked call leaves cancel empty, so abandoning it records just the free. Any mode other than
  // Never is started here.
  if (mode == Mode::Never) {
    ledger->park(sender);
  } else {
    // The result of send is ignored because the waiting side may already be gone when the
    // completion arrives.
    cancel = start([sender](T v) { (void)sender->send(std::move(v)); });
  }
  co_return co_await wait_host<T>(std::move(ledger), id, std::move(channel.second), std::move(cancel));
}

// One open WebSocket. It counts as live for as long as the object exists, so a closed connection
// still counts until its last owner lets go.
class Connection final : public net::WsConnection {
 public:
  Connection(std::shared_ptr<Ledger> ledger, std::shared_ptr<BeastWsConnection> conn)
      : ledger_(std::move(ledger)), conn_(std::move(conn)) {
    ++ledger_->live_connections;
  }
  ~Connection() override { --ledger_->live_connections; }

  Awaitable<zv::Status<net::TransportError>> send(zv::Bytes frame) override {
    Behaviour b;
    const uint64_t id = ledger_->begin(Call::Send, fmt::format("send {}", frame.size()), b);
    // The free is recorded here because host_call, which otherwise leads to it, is not reached.
    // The configured failure is returned as it is, without to_net.
    if (b.mode == Mode::Fail) {
      ledger_->free(id);
      co_return zv::Err(b.failure);
    }
    using V = std::optional<Failure>;
    // The result has two layers: an empty outer optional means no outcome came, an empty inner one
    // means success, and a filled inner one holds the failure. Capturing by reference works
    // because this frame stays suspended while host_call runs.
    auto got = co_await host_call<V>(ledger_, id, b.mode, [&](auto done) {
      return conn_->send(frame.to_vector(), std::move(done));
    });
    if (!got) co_return zv::Err(net::TransportError::other("host dropped the send"));
    if (*got) co_return zv::Err(to_net(**got));
    co_return zv::Unit{};
  }

  Awaitable<zv::Result<std::optional<zv::Bytes>, net::TransportError>> recv() override {
    Behaviour b;
    const uint64_t id = ledger_->begin(Call::Recv, "recv", b);
    if (b.mode == Mode::Fail) {
      ledger_->free(id);
      co_return zv::Err(b.failure);
    }
    using V = std::variant<std::optional<Octets>, Failure>;
    auto got = co_await host_call<V>(ledger_, id, b.mode, [&](auto done) { return conn_->recv(std::move(done)); });
    if (!got) co_return zv::Err(net::TransportError::other("host dropped the recv"));
    if (auto* f = std::get_if<Failure>(&*got)) co_return zv::Err(to_net(*f));
    auto& frame = std::get<0>(*got);
    // An empty frame optional is a successful result without a frame, kept apart from the failures
    // above.
    if (!frame) co_return std::optional<zv::Bytes>();
    co_return std::optional<zv::Bytes>(zv::Bytes::from_vector(std::move(*frame)));
  }

  // Has no way to report an error, so a configured failure just returns without closing the Beast
  // connection.
  Awaitable<void> close() override {
    Behaviour b;
    const uint64_t id = ledger_->begin(Call::Close, "close", b);
    if (b.mode == Mode::Fail) {
      ledger_->free(id);
      co_return;
    }
    (void)co_await host_call<int>(ledger_, id, b.mode, [&](auto done) {
      // The completion of close carries no value but the channel needs one, so 0 merely marks that
      // it finished.
      return conn_->close([done = std::move(done)] { done(0); });
    });
  }

 private:
  // Declared before conn_, so the Beast connection is released while the ledger and its io still
  // exist.
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<BeastWsConnection> conn_;
};

class WsClient final : public net::WsClient {
 public:
  explicit WsClient(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}

  Awaitable<zv::Result<net::WsConnectResult, net::TransportError>> connect(std::string url,
                                                                         std::vector<net::Header> headers,
                                                                         uint64_t timeout_ms) override {
    Behaviour b;
    const uint64_t id = ledger_->begin(
        Call::Connect, fmt::format("connect {} {} timeout_ms={}", url, headers_text(headers), timeout_ms), b);
    if (b.mode == Mode::Fail) {
      ledger_->free(id);
      co_return zv::Err(b.failure);
    }
    using V = std::variant<std::shared_ptr<BeastWsConnection>, Failure>;
    auto got = co_await host_call<V>(ledger_, id, b.mode, [&](auto done) {
      return ledger_->ws.connect(url, to_list(headers), timeout_ms, std::move(done));
    });
    if (!got) co_return zv::Err(net::TransportError::other("host dropped the connect"));
    if (auto* f = std::get_if<Failure>(&*got)) co_return zv::Err(to_net(*f));
    // The new connection gets the same ledger, so its sends and receives continue the numbering of
    // this connect.
    co_return net::WsConnectResult{std::make_shared<Connection>(ledger_, std::get<0>(std::move(*got)))};
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

class HttpClient final : public net::HttpClient {
 public:
  explicit HttpClient(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}

  Awaitable<zv::Result<net::HttpResponse, net::TransportError>> request(net::HttpMethod method, std::string url,
                                                                      std::vector<net::Header> headers,
                                                                      std::optional<zv::Bytes> body) override {
    // Every method other than Get is recorded and sent as POST.
    const std::string verb = method == net::HttpMethod::Get ? "GET" : "POST";
    Behaviour b;
    const uint64_t id =
        ledger_->begin(Call::Request, fmt::format("request {} {} {}", verb, url, headers_text(headers)), b);
    if (b.mode == Mode::Fail) {
      ledger_->free(id);
      co_return zv::Err(b.failure);
    }
    // Answers without touching the network. The mode is checked in this call alone; in the
    // WebSocket calls it would run like Real.
    if (b.mode == Mode::Answer) {
      ledger_->free(id);
      co_return b.answer;
    }
    // Keeps a missing body distinct from an empty one.
    std::optional<Octets> octets;
    if (body) octets = body->to_vector();
    using V = std::variant<HttpReply, Failure>;
    auto got = co_await host_call<V>(ledger_, id, b.mode, [&](auto done) {
      return ledger_->http.request(verb, url, to_list(headers), std::move(octets), std::move(done));
    });
    if (!got) co_return zv::Err(net::TransportError::other("host dropped the request"));
    if (auto* f = std::get_if<Failure>(&*got)) co_return zv::Err(to_net(*f));
    auto& reply = std::get<HttpReply>(*got);
    net::HttpResponse r;
    r.status = reply.status;
    for (auto& [n, v] : reply.headers) r.headers.push_back({n, v});
    r.body = zv::Bytes::from_vector(std::move(reply.body));
    co_return r;
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace

NetClients::NetClients()
    : ledger_(std::make_shared<Ledger>()),
      http_(std::make_shared<HttpClient>(ledger_)),
      ws_(std::make_shared<WsClient>(ledger_)) {}

NetClients::~NetClients() = default;

// Stays in force for every later call of this kind until it is set again.
void NetClients::set(Call call, Behaviour b) {
  std::lock_guard lock(ledger_->mu);
  ledger_->behaviours[call] = std::move(b);
}

std::vector<std::string> NetClients::events() const {
  std::lock_guard lock(ledger_->mu);
  return ledger_->events;
}

std::vector<std::string> NetClients::events_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (e.starts_with(prefix)) out.push_back(std::move(e));
  return out;
}

// Counts events other than frees up to the first match. With "connect ...", "free 1", "request
// ...", the prefix "request" gives 2, the id that begin handed out. Ids start at 1, so 0 means no
// match.
uint64_t NetClients::call_number(std::string_view prefix) const {
  uint64_t n = 0;
  for (const auto& e : events()) {
    if (e.starts_with("free ")) continue;
    ++n;
    if (e.starts_with(prefix)) return n;
  }
  return 0;
}

// Calls begun and not yet freed, parked ones included.
size_t NetClients::pending_calls() const {
  std::lock_guard lock(ledger_->mu);
  return ledger_->pending;
}

// Gives 0 for a call still pending as well as for a number never handed out.
int NetClients::frees(uint64_t call) const {
  std::lock_guard lock(ledger_->mu);
  auto it = ledger_->frees.find(call);
  return it == ledger_->frees.end() ? 0 : it->second;
}

size_t NetClients::live_connections() const { return ledger_->live_connections.load(); }

}  // namespace host
