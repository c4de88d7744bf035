#include "data_stream/incoming/reader.h"

#include <cstring>
#include <vector>

#include "async/runtime.h"
#include "async/select.h"
#include "async/task.h"
#include "base/utf8.h"

namespace zv::ds {

void CloseToken::fire() {
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // Taken out under the lock but run after it, so the function can call back into this token
    // without deadlocking.
    run = std::move(on_fire_);
    on_fire_ = nullptr;
  }
  if (run) run();
}

bool CloseToken::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void CloseToken::watch(std::function<void()> on_fire) {
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that fire() sets it under, so a function is either stored in
    // time for fire() to take or run below, never lost.
    if (!fired_) {
      on_fire_ = std::move(on_fire);
      return;
    }
  }
  on_fire();
}

void CloseToken::unwatch() {
  // Declared before the lock, so what the function captured is destroyed after the mutex is
  // released.
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  dropped = std::move(on_fire_);
  on_fire_ = nullptr;
}

namespace detail {
namespace {

using Kind = StreamError::Kind;

StreamError already_closed() { return StreamError::of(Kind::AlreadyClosed); }

}  // namespace

ReaderCore::ReaderCore(async::mpsc::Receiver<ChunkItem> chunks, async::watch::Receiver<StreamProgress> progress,
                       std::shared_ptr<CloseToken> close_token, std::shared_ptr<SharedAttributes> attributes)
    : chunks_(std::in_place, std::move(chunks)),
      progress_(Progress{std::move(progress)}),
      close_token_(std::move(close_token)),
      attributes_(std::move(attributes)) {}

async::awaitable<Result<std::optional<Bytes>, StreamError>> ReaderCore::next_locked(Chunks& chunks, bool text) {
  if (shut(chunks)) co_return Err(already_closed());
  async::mpsc::Receiver<ChunkItem>& rx = *chunks;
  std::optional<ChunkItem> item;
  if (auto queued = rx.try_recv(); queued.ok()) {
    item.emplace(std::move(*queued));
  } else if (queued.error() == async::mpsc::TryRecvError::Disconnected) {
    co_return std::optional<Bytes>();
  } else {
    auto r = co_await async::select(own_.cancelled(), rx.recv());
    if (r.index() == 0) co_return Err(already_closed());
    auto& received = std::get<1>(r);
    if (!received) co_return std::optional<Bytes>();
    item.emplace(std::move(*received));
  }
  if (!item->ok()) co_return Err(std::move(*item).error());
  Bytes chunk = std::move(**item);
  if (text) {
    if (auto e = utf8_check(chunk.span())) {
      // Chunks already queued stay readable; the manager ends the stream at its
      // next delivery.
      rx.close();
      co_return Err(StreamError::utf8(utf8_error_text(*e)));
    }
  }
  co_return std::optional<Bytes>(std::move(chunk));
}

async::awaitable<Result<std::optional<Bytes>, StreamError>> ReaderCore::next(std::shared_ptr<ReaderCore> self,
                                                                             bool text) {
  auto guard = co_await self->chunks_.lock();
  co_return co_await self->next_locked(*guard, text);
}

async::awaitable<Result<Bytes, StreamError>> ReaderCore::read_all_bytes(std::shared_ptr<ReaderCore> self) {
  auto guard = co_await self->chunks_.lock();
  Chunks& chunks = *guard;
  if (self->shut(chunks)) co_return Err(already_closed());
  // The manager closes the feed after a stream's last chunk or its error, so one
  // wait for that replaces a wake-up for every chunk.
  if (!chunks->is_closed()) {
    auto ended = co_await async::select(self->own_.cancelled(), chunks->closed());
    if (ended.index() == 0) co_return Err(already_closed());
  }
  std::vector<Bytes> parts;
  for (;;) {
    auto item = chunks->try_recv();
    if (!item.ok()) break;  // drained: the channel is closed
    if (!item->ok()) co_return Err(std::move(*item).error());
    parts.push_back(std::move(**item));
  }
  // Chunks that follow each other in one buffer come back as one slice.
  co_return join_bytes(parts);
}

async::awaitable<Result<std::string, StreamError>> ReaderCore::read_all_text(std::shared_ptr<ReaderCore> self) {
  auto guard = co_await self->chunks_.lock();
  std::vector<Bytes> parts;
  size_t total = 0;
  for (;;) {
    auto r = co_await self->next_locked(*guard, true);
    if (!r.ok()) co_return Err(std::move(r).error());
    if (!*r) break;
    total += (*r)->size();
    parts.push_back(std::move(**r));
  }
  std::string joined;
  joined.reserve(total);
  for (const Bytes& p : parts) joined.append(p.view());
  co_return std::move(joined);
}

async::awaitable<std::optional<StreamProgress>> ReaderCore::next_progress(std::shared_ptr<ReaderCore> self) {
  auto guard = co_await self->progress_.lock();
  if (self->own_.is_cancelled()) co_return std::nullopt;
  Progress& p = *guard;
  // The first call returns without waiting. Reading marks the value as seen, so later calls wait
  // for a newer one, and values 10, 20 and 30 set between two calls yield only 30.
  if (std::exchange(p.first, false)) co_return p.rx.borrow_and_update();
  auto r = co_await async::select(self->own_.cancelled(), p.rx.changed());
  if (r.index() == 0 || !std::get<1>(r)) co_return std::nullopt;
  co_return p.rx.borrow_and_update();
}

void ReaderCore::close(const std::shared_ptr<ReaderCore>& self) {
  if (self->closed_.exchange(true)) return;
  self->close_token_->fire();
  // Must come before taking the lock: a read waiting for a chunk holds it, and this is what wakes
  // that read when no chunk arrives.
  self->own_.cancel();
  // Drop the buffered chunks now when no read holds them, else once the woken
  // read has let go.
  if (auto guard = self->chunks_.try_lock()) {
    (**guard).reset();
    return;
  }
  async::spawn(async::core_runtime(), [self]() -> async::awaitable<void> {
    auto guard = co_await self->chunks_.lock();
    (*guard).reset();
  });
}

}  // namespace detail
}  // namespace zv::ds
