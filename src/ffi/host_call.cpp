#include "ffi/host_call.h"

#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "async/wait.h"
#include "base/utf8.h"

namespace zv::ffi {

ValueBuffer take_meaningful_buffer(HostCallOutcome& o) {
  return std::exchange(o.status.code == 0 ? o.return_value : o.status.error, kEmptyBuffer);
}

void free_outcome(HostCallOutcome& o) { ArgBuf b(take_meaningful_buffer(o)); }

std::string failure_message(ArgBuf& error) {
  try {
    ByteVec& v = error.vec();
    std::span<const uint8_t> bytes(v.data(), v.size());
    if (auto e = utf8_check(bytes)) return fmt::format("(Error lifting message: {}", utf8_error_text(*e));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    return fmt::format("(Error lifting message: {}", e.what());
  }
}

std::string unreadable_error_text(std::string_view conversion_error) {
  return fmt::format("the error buffer could not be read: {}", conversion_error);
}

namespace detail {

// The shared state of one call: the outcome once the host completed, and the
// waiting coroutine while it waits.
class HostResultSlot final : public zv::async::detail::WaitOwner {
 public:
  std::mutex& wait_mutex() override { return mu; }

  // The host's completion (its first one: the table hands each id out once).
  void complete(HostCallOutcome o) {
    {
      zv::async::detail::WakeBatch wake;
      std::lock_guard lock(mu);
      if (!abandoned) {
        outcome = o;
        wake.add_all(waiters);
        return;
      }
    }
    dispose(o);  // nobody waits any more; outside the lock, since it may call the host
  }

  void (*dispose)(HostCallOutcome&) = &free_outcome;
  std::mutex mu;
  std::optional<HostCallOutcome> outcome;
  bool abandoned = false;
  zv::async::detail::WaitList waiters;
};

namespace {

// Slot ids handed to the host: index in the low 32 bits, generation in the high
// ones. An entry is live from the call until the host's completion.
class SlotTable {
 public:
  uint64_t add(std::shared_ptr<HostResultSlot> s) {
    std::lock_guard lock(mu_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = static_cast<uint32_t>(entries_.size());
      entries_.emplace_back();
    }
    Entry& e = entries_[index];
    e.slot = std::move(s);
    return (static_cast<uint64_t>(e.generation) << 32) | index;
  }

  // The live slot named by `data`, removed from the table; null for an id that is
  // not live (already completed, or never handed out).
  std::shared_ptr<HostResultSlot> take(uint64_t data) {
    uint32_t index = static_cast<uint32_t>(data);
    uint32_t generation = static_cast<uint32_t>(data >> 32);
    std::lock_guard lock(mu_);
    if (index >= entries_.size()) return nullptr;
    Entry& e = entries_[index];
    if (e.generation != generation || !e.slot) return nullptr;
    ++e.generation;
    free_.push_back(index);
    return std::move(e.slot);
  }

 private:
  struct Entry {
    uint32_t generation = 1;
    std::shared_ptr<HostResultSlot> slot;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
  std::vector<uint32_t> free_;
};

SlotTable& table() {
  static SlotTable* t = new SlotTable;  // completions may arrive during exit
  return *t;
}

void no_free(uint64_t) {}

void complete(uint64_t data, HostCallOutcome o) {
  if (auto s = table().take(data)) s->complete(o);
  // A second or stray completion names no live slot: its buffers are not ours
  // to trust, and nothing is touched.
}

}  // namespace

HostCallWait::HostCallWait(void (*dispose)(HostCallOutcome&)) : slot_(std::make_shared<HostResultSlot>()) {
  slot_->dispose = dispose;
  data_ = table().add(slot_);
  future_ = {0, &no_free};
}

HostCallWait::~HostCallWait() {
  if (done_) return;
  if (!started_) table().take(data_);  // the entry was never called: nobody will complete
  std::optional<HostCallOutcome> untaken;
  {
    std::lock_guard lock(slot_->mu);
    slot_->abandoned = true;
    untaken.swap(slot_->outcome);
  }
  if (untaken) slot_->dispose(*untaken);
  finish();
}

void HostCallWait::finish() {
  done_ = true;
  if (started_ && future_.free) future_.free(future_.handle);
}

boost::asio::awaitable<HostCallOutcome> HostCallWait::outcome() {
  for (;;) {
    {
      std::unique_lock lock(slot_->mu);
      if (slot_->outcome) {
        HostCallOutcome o = *slot_->outcome;
        slot_->outcome.reset();
        slot_->abandoned = true;  // nothing more is read from the slot
        lock.unlock();
        finish();
        co_return o;
      }
    }
    co_await zv::async::detail::async_park(*slot_, slot_, [this](zv::async::detail::Waiter* w) {
      if (slot_->outcome) return false;
      slot_->waiters.push_back(w);
      return true;
    });
  }
}

}  // namespace detail

void foreign_future_complete_buffer(uint64_t data, HostCallResult result) {
  detail::complete(data, HostCallOutcome{result.status, result.return_value});
}

void foreign_future_complete_void(uint64_t data, HostCallResultVoid result) {
  detail::complete(data, HostCallOutcome{result.status, kEmptyBuffer});
}

}  // namespace zv::ffi
