/*
 * Turns pushed calls into pulls: the delegate callbacks at the bottom push into a PulledQueue, and
 * the host's next_ calls take items out. push raises the pending count and a pull lowers it,
 * announcing the new value on a watch channel. That announcement wakes wait_below, through which a
 * packet delivery stays unfinished while the backlog is high. Closing fires a token that ends
 * waiting pulls and waiting deliveries alike.
 */
#include "data_stream/polled/queues.h"

#include <mutex>
#include <utility>

#include "async/select.h"
#include "base/log.h"

namespace zv::ds {
namespace detail {
namespace {

constexpr const char* kTarget = "zorvane_ffi::core_modules::data_stream::polled";

}  // namespace

// The member bodies are in this source file, so they are instantiated just for the item types used
// below; a use with another type elsewhere would not link.
template <class T>
PulledQueue<T>::PulledQueue(const char* name) : PulledQueue(name, async::mpsc::unbounded_channel<T>()) {}

// Takes the channel as one pair so that both ends, split into separate members, belong to the same
// channel.
template <class T>
PulledQueue<T>::PulledQueue(const char* name, Channel ch)
    : name_(name),
      tx_(std::move(ch.first)),
      rx_(std::move(ch.second)),
      pulls_(async::watch::channel<uint64_t>(0).first) {}

template <class T>
bool PulledQueue<T>::push(T v) {
  // Under the close lock, so no item lands once close() has returned.
  std::lock_guard lock(close_mu_);
  if (token_.is_cancelled()) return false;
  // Counted before the send, so a pull never sees more items than the count.
  const uint64_t n = pending_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!tx_.send(std::move(v)).ok()) {
    // Takes the count back, since an item that never entered the channel would never be pulled and
    // would keep the backlog too high for good.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  // Equality rather than >= gives one warning per climb: the push that makes 1024 warns, the one
  // that makes 1025 does not.
  if (n == QUEUE_BACKLOG_WARNING_COUNT)
    ZV_WARN(kTarget, "{} queue has reached {} pending items; the foreign side is not draining it fast enough", name_,
            n);
  return true;
}

template <class T>
void PulledQueue<T>::pulled(uint64_t n) {
  // fetch_sub returns the count before the subtraction, so n is taken off again: with 1030 pending
  // and 10 pulled, left is 1020.
  const uint64_t left = pending_.fetch_sub(n, std::memory_order_acq_rel) - n;
  pulls_.send(left);
}

template <class T>
async::awaitable<std::optional<T>> PulledQueue<T>::first(async::mpsc::Receiver<T>& rx) {
  // Tried before the token is looked at, so a closed queue still gives up its items.
  if (auto queued = rx.try_recv(); queued.ok()) co_return std::move(*queued);
  if (token_.is_cancelled()) co_return std::nullopt;
  // The receive is the only branch that takes something, and it wins whenever it finished.
  auto r = co_await async::select(rx.recv(), token_.cancelled());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  // Closed: what raced in before the close is still handed out.
  if (auto queued = rx.try_recv(); queued.ok()) co_return std::move(*queued);
  co_return std::nullopt;
}

template <class T>
async::awaitable<std::optional<T>> PulledQueue<T>::next() {
  // Held across the wait, so concurrent pulls take turns and a later one cannot overtake the one
  // already waiting.
  auto rx = co_await rx_.lock();
  std::optional<T> v = co_await first(*rx);
  if (v) pulled(1);
  co_return v;
}

template <class T>
async::awaitable<std::optional<std::vector<T>>> PulledQueue<T>::next_all() {
  auto rx = co_await rx_.lock();
  std::optional<T> v = co_await first(*rx);
  if (!v) co_return std::nullopt;
  std::vector<T> all;
  all.push_back(std::move(*v));
  for (auto more = rx->try_recv(); more.ok(); more = rx->try_recv()) all.push_back(std::move(*more));
  // One subtraction for the whole batch, so waiters are woken once and see the final count.
  pulled(all.size());
  co_return std::move(all);
}

template <class T>
async::awaitable<bool> PulledQueue<T>::wait_below(uint64_t count) {
  auto pulls = pulls_.subscribe();  // before the check, so no pull is missed
  for (;;) {
    if (token_.is_cancelled()) co_return false;
    if (pending() < count) co_return true;
    // A pull may not be enough, hence the loop: with a count of 1024, going from 1500 to 1400
    // pending waits again.
    auto r = co_await async::select(pulls.changed(), token_.cancelled());
    if (r.index() == 1) co_return false;
  }
}

template <class T>
void PulledQueue<T>::close() {
  std::lock_guard lock(close_mu_);
  token_.cancel();
}

}  // namespace detail

IncomingStreamQueue::IncomingStreamQueue()
    : opened_(std::make_unique<detail::PulledQueue<OpenedStream>>("incoming stream")),
      closed_(std::make_unique<detail::PulledQueue<ClosedStream>>("closed stream")) {}
IncomingStreamQueue::~IncomingStreamQueue() = default;

void IncomingStreamQueue::on_byte_stream_opened(ByteStreamReader reader, std::string identity) {
  (void)opened_->push(OpenedStream{std::move(identity), std::move(reader), std::nullopt});
}
void IncomingStreamQueue::on_text_stream_opened(TextStreamReader reader, std::string identity) {
  (void)opened_->push(OpenedStream{std::move(identity), std::nullopt, std::move(reader)});
}
void IncomingStreamQueue::on_stream_closed(std::string stream_id, std::string identity) {
  (void)closed_->push(ClosedStream{std::move(stream_id), std::move(identity)});
}

async::awaitable<std::optional<OpenedStream>> IncomingStreamQueue::next_opened_stream() { return opened_->next(); }
async::awaitable<std::optional<ClosedStream>> IncomingStreamQueue::next_closed_stream() { return closed_->next(); }

void IncomingStreamQueue::close() {
  opened_->close();
  closed_->close();
}

OutgoingPacketQueue::OutgoingPacketQueue()
    : packets_(std::make_unique<detail::PulledQueue<Bytes>>("outgoing packet")) {}
OutgoingPacketQueue::~OutgoingPacketQueue() = default;

async::awaitable<Status<PacketDeliveryError>> OutgoingPacketQueue::on_packets_available(std::vector<Bytes> packets) {
  const PacketDeliveryError closed{.reason = "the outgoing packet queue was closed"};
  for (Bytes& p : packets) {
    // Packets pushed before the refusal stay queued and can still be pulled, although the delivery
    // as a whole fails.
    if (!packets_->push(std::move(p))) co_return Err(closed);
  }
  // The limit delays the answer, not the queueing: 3 packets on top of 1020 make 1023 and complete
  // at once, while 4 make 1024 and wait for a pull.
  if (packets_->pending() < QUEUE_BACKLOG_WARNING_COUNT) co_return Unit{};
  if (!co_await packets_->wait_below(QUEUE_BACKLOG_WARNING_COUNT)) co_return Err(closed);
  co_return Unit{};
}

async::awaitable<std::optional<std::vector<Bytes>>> OutgoingPacketQueue::next_packets() { return packets_->next_all(); }

void OutgoingPacketQueue::close() { packets_->close(); }

}  // namespace zv::ds
