#include "data_stream/incoming/manager.h"

#include <utility>
#include <variant>

#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/select.h"
#include "async/task.h"
#include "base/log.h"
#include "data_stream/incoming/assembly.h"

namespace zv::ds {
namespace incoming {
namespace {

constexpr const char* kTarget = "zorvane_data_stream::incoming::manager";

namespace mpsc = async::mpsc;

}  // namespace

struct AbortFrom {
  std::string identity;
};
struct AbortAll {};
struct OpenCount {
  async::oneshot::Sender<uint64_t> reply;
};
struct Shutdown {};

struct Input {
  std::variant<HeaderIn, ChunkIn, TrailerIn, ReaderClosed, AbortFrom, AbortAll, OpenCount, Shutdown> v;
};

namespace {

constexpr std::string_view kConnectionClosed = "Data stream connection closed";
constexpr size_t kInputsPerRelease = 128;

// Takes the inputs in queue order and hands what the assembly returns to the
// forwarder. A reader's close comes back as an input through a weak sender, so
// readers never keep the input open.
class Loop {
 public:
  Loop(uint64_t cap, mpsc::Receiver<Input> input, mpsc::WeakUnboundedSender<Input> self,
       mpsc::UnboundedSender<Event> output)
      : input_(std::move(input)),
        output_(std::move(output)),
        streams_(cap, [self = std::move(self)](ReaderClosed closed) {
          if (auto tx = self.upgrade()) (void)tx->send(Input{std::move(closed)});
        }) {}

  async::awaitable<void> run() {
    size_t in_turn = 0;  // inputs taken since the loop last waited
    for (;;) {
      std::optional<Input> in;
      if (auto queued = input_.try_recv(); queued.ok()) {
        in.emplace(std::move(*queued));
      } else if (queued.error() == mpsc::TryRecvError::Disconnected) {
        break;
      } else {
        in_turn = 0;
        auto received = co_await input_.recv();
        if (!received) break;
        in.emplace(std::move(*received));
      }
      if (std::holds_alternative<Shutdown>(in->v)) break;
      emit(dispatch(std::move(*in)));
      // Readers woken by a long run of inputs go to another worker in batches,
      // rather than waiting for the loop to run dry.
      if (++in_turn % kInputsPerRelease == 0) async::release_deferred_wakes();
    }
    emit(streams_.abort_all(kConnectionClosed));
  }

 private:
  Events dispatch(Input in) {
    return std::visit(
        [this](auto& v) -> Events {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, HeaderIn>) return streams_.header(std::move(v));
          else if constexpr (std::is_same_v<T, ChunkIn>) return streams_.chunk(std::move(v));
          else if constexpr (std::is_same_v<T, TrailerIn>) return streams_.trailer(std::move(v));
          else if constexpr (std::is_same_v<T, ReaderClosed>) return streams_.reader_closed(v);
          else if constexpr (std::is_same_v<T, AbortFrom>) return streams_.abort_from(v.identity);
          else if constexpr (std::is_same_v<T, AbortAll>) return streams_.abort_all(kConnectionClosed);
          else if constexpr (std::is_same_v<T, OpenCount>) {
            (void)v.reply.send(streams_.open_count());
            return {};
          } else {
            return {};
          }
        },
        in.v);
  }

  // The forwarder is woken on another worker, so that it calls the delegate while
  // this loop takes the next inputs.
  void emit(Events events) {
    if (events.empty()) return;
    const async::ForkWakes fork;
    for (Event& e : events) (void)output_.send(std::move(e));
  }

  mpsc::Receiver<Input> input_;
  mpsc::UnboundedSender<Event> output_;
  StreamAssembly streams_;
};

void warn_failed(const char* method, const char* what) { ZV_WARN(kTarget, "{} failed: {}", method, what); }

// Hands one event to the delegate; a failed call is logged and the next event follows.
void forward_one(IncomingDataStreamManagerDelegate& d, Event e) {
  // Set ahead of each call so that the handlers below can name the one that threw.
  const char* method = "on_stream_closed";
  try {
    if (auto* o = std::get_if<OpenedBytes>(&e)) {
      method = "on_byte_stream_opened";
      d.on_byte_stream_opened(std::move(o->reader), std::move(o->identity));
    } else if (auto* t = std::get_if<OpenedText>(&e)) {
      method = "on_text_stream_opened";
      d.on_text_stream_opened(std::move(t->reader), std::move(t->identity));
    } else {
      auto& c = std::get<Closed>(e);
      d.on_stream_closed(std::move(c.stream_id), std::move(c.identity));
    }
  } catch (const std::exception& ex) {
    warn_failed(method, ex.what());
  } catch (...) {
    warn_failed(method, "unknown failure");
  }
}

async::awaitable<void> forward(std::shared_ptr<IncomingDataStreamManagerDelegate> delegate,
                               mpsc::Receiver<Event> events, async::CancellationToken token) {
  for (;;) {
    std::optional<Event> e;
    if (auto queued = events.try_recv(); queued.ok()) {
      e.emplace(std::move(*queued));
    } else if (queued.error() == mpsc::TryRecvError::Disconnected) {
      co_return;
    } else {
      auto r = co_await async::select_random(token.cancelled(), events.recv());
      if (r.index() == 0 || !std::get<1>(r)) co_return;
      e.emplace(std::move(*std::get<1>(r)));
    }
    // Nothing is delivered once the manager was released, not even an event
    // taken meanwhile: the closes that the shutdown emits never reach the host.
    if (token.is_cancelled()) co_return;
    forward_one(*delegate, std::move(*e));
  }
}

// This task's own sender keeps the input channel connected until the token is cancelled, so
// Shutdown is what normally ends the loop.
async::awaitable<void> watch_shutdown(async::CancellationToken token, mpsc::UnboundedSender<Input> input) {
  co_await token.cancelled();
  (void)input.send(Input{Shutdown{}});
}

}  // namespace
}  // namespace incoming

// When the last reference goes, the guard cancels the token, which stops the forwarder directly
// and the loop by way of watch_shutdown().
struct IncomingManager::Shared {
  uint64_t cap;
  async::mpsc::UnboundedSender<incoming::Input> input;
  async::DropGuard cancel_on_release;
};

IncomingManager::IncomingManager(std::shared_ptr<IncomingDataStreamManagerDelegate> delegate,
                                 std::optional<uint64_t> max_payload_byte_length) {
  using namespace incoming;
  const uint64_t cap = max_payload_byte_length.value_or(DEFAULT_MAX_PAYLOAD_BYTE_LENGTH);
  async::CancellationToken token;
  auto [input_tx, input_rx] = mpsc::unbounded_channel<Input>();
  auto [event_tx, event_rx] = mpsc::unbounded_channel<Event>();

  async::Runtime& rt = async::core_runtime();
  auto loop = std::make_shared<Loop>(cap, std::move(input_rx), input_tx.downgrade(), std::move(event_tx));
  async::spawn(rt, [loop]() -> async::awaitable<void> { co_await loop->run(); });
  async::spawn(rt, forward(std::move(delegate), std::move(event_rx), token));
  async::spawn(rt, watch_shutdown(token, input_tx));
  s_ = std::make_shared<Shared>(Shared{cap, std::move(input_tx), token.drop_guard()});
}

void IncomingManager::handle_packet_received(const Bytes& packet, EncryptionType encryption_type) const {
  using namespace incoming;
  auto in = packet_input(packet, encryption_type);
  if (!in) return;
  std::visit([this](auto& v) { (void)s_->input.send(Input{std::move(v)}); }, *in);
}

// Only queues the request: packets handed in earlier are processed first, and the streams may
// still be open when this returns.
void IncomingManager::abort_all_streams() const { (void)s_->input.send(incoming::Input{incoming::AbortAll{}}); }

void IncomingManager::abort_streams_from(std::string identity) const {
  (void)s_->input.send(incoming::Input{incoming::AbortFrom{std::move(identity)}});
}

async::awaitable<uint64_t> IncomingManager::open_stream_count() const {
  auto [tx, rx] = async::oneshot::channel<uint64_t>();
  // The count is 0 when the loop has stopped, whether the send is refused or the reply is dropped
  // unanswered.
  if (!s_->input.send(incoming::Input{incoming::OpenCount{std::move(tx)}}).ok()) co_return 0;
  auto r = co_await rx.recv();
  co_return r.ok() ? *r : 0;
}

uint64_t IncomingManager::max_payload_byte_length() const { return s_->cap; }

}  // namespace zv::ds
