// Parking coroutines on a condition guarded by a std::mutex.
//
// Every primitive of the toolkit (tokens, channels, locks, task handles) keeps its
// state under one std::mutex and parks the coroutines that must wait on intrusive
// lists of Waiter nodes. A parked waiter is completed, always through the waiting
// coroutine's executor and never inline (deferred from that runtime's own workers,
// posted from other threads), either by the side that changed
// the state or by the cancellation slot of the awaiting operation. Completion with
// success means "look again" for most primitives and "you now own it" for the locks
// (the side that completes hands the resource over under the mutex).
//
// A waiter taken off its list for waking is no longer linked, so a cancellation
// that arrives afterwards finds it already completed and leaves it alone; the
// woken coroutine checks its cancellation state before it takes anything.
#pragma once

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv::async {

namespace asio = boost::asio;
using boost::asio::awaitable;
using boost::system::error_code;

}  // namespace zv::async

namespace zv::async {

// Inside this scope the wake-ups the calling thread delivers are posted rather than
// deferred, so a woken task may start on another worker while the waker goes on:
// for hand-overs of bulk work that the two sides should overlap on.
class ForkWakes {
 public:
  ForkWakes() { ++depth_; }
  ~ForkWakes() { --depth_; }
  ForkWakes(const ForkWakes&) = delete;
  ForkWakes& operator=(const ForkWakes&) = delete;
  static bool active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

// Posts one drain of the wake-ups this worker has deferred and not yet handed over,
// so that the woken tasks may run on another worker. Called before a call out to a
// host, which may hold the calling worker for as long as it likes, and by loops that
// take many inputs in one turn, so that what they woke need not wait for the turn's
// end.
inline void release_deferred_wakes();

}  // namespace zv::async

namespace zv::async::detail {

class WaitList;

// One parked operation. Reference counted: one reference for the list/completion
// path, one for the cancellation handler while it sits in the operation's slot.
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool linked() const { return list_ != nullptr; }
  // Takes the waiter off the list it is parked on.
  inline void unlink();
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Posts the completion with `ec` and drops the list's reference. The waiter must
  // be unlinked. Call without holding the owner's mutex.
  void complete(error_code ec) {
    assert(!linked());
    do_complete(ec);
    release();
  }

  uint32_t flags = 0;  // owner-defined (e.g. exclusive acquisition)

 protected:
  Waiter() = default;
  virtual ~Waiter() = default;
  virtual void do_complete(error_code ec) = 0;

 private:
  friend class WaitList;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr;
  Waiter* batch_next_ = nullptr;  // used by WakeBatch, which never links the waiter
  error_code ec_;                 // used by WakeBatch
  std::atomic<int> refs_{1};
  friend class WakeBatch;
};

// FIFO intrusive list of waiters; guarded by the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { assert(empty()); }

  bool empty() const { return head_ == nullptr; }
  Waiter* front() const { return head_; }
  void push_back(Waiter* w) {
    assert(!w->list_);
    w->list_ = this;
    w->prev_ = tail_;
    w->next_ = nullptr;
    if (tail_) tail_->next_ = w; else head_ = w;
    tail_ = w;
  }
  void remove(Waiter* w) {
    assert(w->list_ == this);
    if (w->prev_) w->prev_->next_ = w->next_; else head_ = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_; else tail_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->list_ = nullptr;
  }
  Waiter* pop_front() {
    Waiter* w = head_;
    if (w) remove(w);
    return w;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

inline void Waiter::unlink() { list_->remove(this); }

// Waiters taken off their lists under a lock, completed when the batch is
// destroyed. Declare the batch before the lock so that the lock is released first.
// The batch chains the waiters through a link of its own: a waiter in a batch is
// not linked, so a racing cancellation sees it as taken and does nothing.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { run(); }

  // `w` must already be off its list (taken under the owner's mutex).
  void add(Waiter* w, error_code ec = {}) {
    assert(!w->linked());
    w->ec_ = ec;
    w->batch_next_ = nullptr;
    if (tail_) tail_->batch_next_ = w; else head_ = w;
    tail_ = w;
  }
  // Takes every waiter of `from` into the batch.
  void add_all(WaitList& from, error_code ec = {}) {
    while (Waiter* w = from.pop_front()) add(w, ec);
  }
  // Takes the first waiter of `from`, if any.
  bool add_one(WaitList& from, error_code ec = {}) {
    Waiter* w = from.pop_front();
    if (w) add(w, ec);
    return w != nullptr;
  }
  void run() {
    while (Waiter* w = head_) {
      head_ = std::exchange(w->batch_next_, nullptr);
      if (!head_) tail_ = nullptr;
      w->complete(w->ec_);
    }
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The state a waiter parks on.
class WaitOwner {
 public:
  virtual std::mutex& wait_mutex() = 0;
  // Called under the mutex after cancellation took `w` off its list; owners that
  // hand resources over in order (the locks) grant the next waiters here.
  virtual void waiter_cancelled(Waiter* w, WakeBatch& wake) {}

 protected:
  ~WaitOwner() = default;
};

// Wake-ups that a runtime worker deferred and has not yet handed to their strands.
// A batch collects those of one handler; the drain deferred with its first wake-up
// hands them over right after that handler, on whichever worker runs the drain
// (Asio may give a deferred handler to another worker), or release_deferred_wakes()
// posts a drain of its own at once, which signals one idle worker whatever the
// batch holds: a handler about to call out to a host (which may hold the worker for
// a while), or one that keeps its worker for long, lets them run elsewhere. Closing
// the batch under its mutex decides, once, whether a wake-up still joins it.
class DeferredWake {
 public:
  DeferredWake(const DeferredWake&) = delete;
  DeferredWake& operator=(const DeferredWake&) = delete;
  // Hands the wake-up to its strand, deferred on this worker; deletes it.
  virtual void enter() = 0;

 protected:
  DeferredWake() = default;
  virtual ~DeferredWake() = default;

 private:
  friend class DeferredBatch;
  DeferredWake* next_ = nullptr;
};

class DeferredBatch {
 public:
  explicit DeferredBatch(asio::io_context::executor_type ex) : ex_(std::move(ex)) {}
  // The runtime whose worker collects the batch.
  const asio::io_context::executor_type& executor() const { return ex_; }
  // False once the batch has been closed: the caller starts another.
  bool try_add(DeferredWake* w) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (tail_) tail_->next_ = w; else head_ = w;
    tail_ = w;
    return true;
  }
  // Closes the batch and hands over what it holds.
  void close_and_enter() {
    DeferredWake* w;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      w = std::exchange(head_, nullptr);
      tail_ = nullptr;
    }
    while (w) {
      DeferredWake* next = std::exchange(w->next_, nullptr);
      w->enter();
      w = next;
    }
  }

 private:
  const asio::io_context::executor_type ex_;
  std::mutex mu_;
  bool closed_ = false;
  DeferredWake* head_ = nullptr;
  DeferredWake* tail_ = nullptr;
};

// The batch this thread adds its deferred wake-ups to; closed by its drain or by
// release_deferred_wakes(), after which the next wake-up starts a new one.
inline thread_local std::shared_ptr<DeferredBatch> t_deferred_batch;

// Posts `f` to the strand's context, from where it enters the strand deferred: the
// worker that takes it runs the strand, and the strand's own re-scheduling (when
// more wake-ups arrive while it runs) stays on that worker.
template <class F>
void post_into_strand(const asio::strand<asio::io_context::executor_type>& s, F&& f) {
  asio::post(s.get_inner_executor(), [s, f = std::forward<F>(f)]() mutable { asio::defer(s, std::move(f)); });
}

template <class F>
class StrandWake final : public DeferredWake {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  StrandWake(const Strand& s, F&& f) : strand_(s), f_(std::move(f)) {}
  void enter() override {
    Strand s = strand_;
    F f = std::move(f_);
    delete this;
    asio::defer(s, std::move(f));
  }

 private:
  Strand strand_;
  F f_;
};

// Queues a wake-up `f` on `ex`. On a worker of the runtime that runs `ex` it is
// deferred: it runs on this worker after the running handler, and no other worker
// is signalled. From any other thread, or inside a ForkWakes scope, it is posted,
// which signals an idle worker. A wake-up posted into a task's strand from outside
// enters the strand from a worker (post_into_strand).
template <class Executor, class F>
void deliver_wake(const Executor& ex, F&& f) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  const Strand* strand = nullptr;
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) strand = ex.template target<Strand>();
  if (!strand) {
    if (ForkWakes::active())
      asio::post(ex, std::forward<F>(f));
    else
      asio::defer(ex, std::forward<F>(f));
    return;
  }
  asio::io_context& ctx = strand->get_inner_executor().context();
  if (!ForkWakes::active() && ctx.get_executor().running_in_this_thread()) {
    auto* w = new StrandWake<std::decay_t<F>>(*strand, std::forward<F>(f));
    std::shared_ptr<DeferredBatch>& batch = t_deferred_batch;
    if (batch && batch->try_add(w)) return;
    batch = std::make_shared<DeferredBatch>(ctx.get_executor());
    batch->try_add(w);
    asio::defer(ctx.get_executor(), [b = batch] { b->close_and_enter(); });
    return;
  }
  post_into_strand(*strand, std::forward<F>(f));
}

template <class Handler>
class WaiterOp final : public Waiter {
 public:
  explicit WaiterOp(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  Handler& handler() { return handler_; }

 private:
  // The work guard travels with the queued function and is dropped on the executor,
  // so a completing thread never touches the executor's context afterwards.
  // Deferred: on a worker of the waiter's runtime the woken coroutine runs next on
  // that worker once the running handler returns, and no other worker is signalled;
  // from any other thread (or inside a ForkWakes scope) it is posted, which wakes
  // an idle worker.
  void do_complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    auto f = [h = std::move(handler_), work = std::move(work_), ec]() mutable { std::move(h)(ec); };
    deliver_wake(ex, std::move(f));
  }

  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

// Installed in the awaiting operation's cancellation slot: takes the waiter off its
// list (if it is still parked) and completes it with operation_aborted.
class WaitCancel {
 public:
  WaitCancel(WaitOwner* owner, std::shared_ptr<void> keep, Waiter* w)
      : owner_(owner), keep_(std::move(keep)), w_(w) {
    w_->add_ref();
  }
  WaitCancel(const WaitCancel&) = delete;
  WaitCancel& operator=(const WaitCancel&) = delete;
  ~WaitCancel() { w_->release(); }

  void operator()(asio::cancellation_type_t) {
    WakeBatch wake;
    std::lock_guard lock(owner_->wait_mutex());
    if (!w_->linked()) return;
    w_->unlink();
    wake.add(w_, asio::error::operation_aborted);
    owner_->waiter_cancelled(w_, wake);
  }

 private:
  WaitOwner* owner_;
  std::shared_ptr<void> keep_;  // keeps the owner alive while the slot holds us
  Waiter* w_;
};

// Throws operation_aborted when the awaiting coroutine was cancelled. Called after
// a park completed and before taking anything, so that a wake-up that raced with a
// cancellation leaves the item for the next taker.
inline void throw_if_cancelled(const asio::cancellation_state& cs) {
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Parks the awaiting coroutine on `owner`. `link(Waiter*)` runs under the owner's
// mutex: it either puts the waiter on one of the owner's lists and returns true, or
// returns false because what the caller waits for is already there (the waiter then
// completes at once with success). Completes with operation_aborted when the
// operation is cancelled while parked. `keep` keeps the owner alive for as long as
// the cancellation handler may run.
template <class Link, class Token = asio::use_awaitable_t<>>
auto async_park(WaitOwner& owner, std::shared_ptr<void> keep, Link&& link, Token&& token = {}) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, WaitOwner* owner, std::shared_ptr<void> keep, auto link) {
        using H = std::decay_t<decltype(handler)>;
        auto* w = new WaiterOp<H>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(w->handler());
        if (slot.is_connected()) slot.template emplace<WaitCancel>(owner, std::move(keep), w);
        bool parked;
        {
          std::lock_guard lock(owner->wait_mutex());
          parked = link(static_cast<Waiter*>(w));
        }
        if (!parked) w->complete({});
      },
      token, &owner, std::move(keep), std::forward<Link>(link));
}

}  // namespace zv::async::detail

namespace zv::async {
inline void release_deferred_wakes() {
  if (auto batch = std::exchange(detail::t_deferred_batch, nullptr))
    asio::post(batch->executor(), [batch] { batch->close_and_enter(); });
}
}  // namespace zv::async
