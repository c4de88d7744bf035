#include "ffi/future.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "async/runtime.h"
#include "ffi/handle.h"

namespace zv::ffi {

namespace asio = boost::asio;

void free_lowered(Lowered& l) {
  ByteVec::adopt(std::exchange(l.value, kEmptyBuffer));
  ByteVec::adopt(std::exchange(l.error, kEmptyBuffer));
}

void Continuation::wake() {
  std::lock_guard lock(mu_);
  if (state_ == State::Set) {
    state_ = State::Empty;
    cb_(data_, 1);
  } else if (state_ == State::Empty) {
    state_ = State::Waked;
  }
}

void Continuation::store(ZvFutureContinuation cb, uint64_t data) { store_pending(cb, data, false); }

void Continuation::store_pending(ZvFutureContinuation cb, uint64_t data, bool work_left) {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::Cancelled:
      cb(data, 0);
      return;
    case State::Set:
      cb_(data_, 0);
      break;
    case State::Waked:
      state_ = State::Empty;
      cb(data, 1);
      return;
    case State::Empty:
      break;
  }
  if (work_left) {
    state_ = State::Empty;
    cb(data, 1);
  } else {
    state_ = State::Set;
    cb_ = cb;
    data_ = data;
  }
}

void Continuation::cancel() {
  std::lock_guard lock(mu_);
  State prev = std::exchange(state_, State::Cancelled);
  cancelled_.store(true, std::memory_order_release);
  if (prev == State::Set) cb_(data_, 0);
}

Continuation::State Continuation::state() {
  std::lock_guard lock(mu_);
  return state_;
}

namespace detail {
namespace {
// Work items run per poll before the future yields to the host (it then wakes
// itself, so a body that keeps rescheduling cannot hold the polling thread).
constexpr int kPollBudget = 1024;

std::atomic<void (*)()> g_queued_hook{nullptr};

// FIFO of queued work that allocates nothing until the first push (most bodies
// never queue any).
class TaskQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  void push(Task t) { items_.push_back(std::move(t)); }
  Task pop() {
    Task t = std::move(items_[head_++]);
    if (empty()) {
      items_.clear();
      head_ = 0;
    }
    return t;
  }

 private:
  std::vector<Task> items_;
  size_t head_ = 0;
};
}  // namespace

void set_queued_hook(void (*hook)()) { g_queued_hook.store(hook, std::memory_order_release); }

class FutureState : public std::enable_shared_from_this<FutureState> {
 public:
  enum class Slot { Empty, Value, Failure };

  void wake() { cont_.wake(); }
  void store(ZvFutureContinuation cb, uint64_t data) { cont_.store(cb, data); }
  void cancel() { cont_.cancel(); }
  bool cancelled() { return cont_.cancelled(); }

  // ---- body (body_mu_)
  void poll(ZvFutureContinuation cb, uint64_t data) {
    if (cancelled()) {
      cb(data, 0);
      return;
    }
    bool ready;
    bool work_left = false;
    {
      std::lock_guard lock(body_mu_);
      if (slot_ != Slot::Empty || !body_present_) {
        ready = true;
      } else {
        Polling here(this);
        if (!started_) start();
        work_left = body_present_ && drain();
        ready = !body_present_;
      }
    }
    if (ready) {
      cb(data, 0);
      return;
    }
    cont_.store_pending(cb, data, work_left);
  }

  bool take(Lowered& out) {
    std::lock_guard lock(body_mu_);
    abandon();
    if (slot_ == Slot::Empty) return false;
    out = std::exchange(result_, Lowered{});
    slot_ = Slot::Empty;
    return true;
  }

  void free() {
    cancel();
    std::lock_guard lock(body_mu_);
    abandon();
    if (slot_ != Slot::Empty) {
      free_lowered(result_);
      slot_ = Slot::Empty;
    }
  }

  // ---- queue (q_mu_)
  void submit(Task t) {
    if (t_polling == this && run_inline_) {
      t();  // the cancellation of an abandoned body, delivered before queued work
      return;
    }
    {
      std::lock_guard lock(q_mu_);
      if (detached_) {
        asio::post(*detached_, std::move(t));
        return;
      }
      queue_.push(std::move(t));
    }
    if (t_polling != this && !abandoned_.load(std::memory_order_acquire)) {
      if (auto hook = g_queued_hook.load(std::memory_order_acquire)) hook();
      wake();
    }
  }

  asio::execution_context& context() {
    asio::io_context* c = ctx_.load(std::memory_order_acquire);
    if (!c) {
      asio::io_context* mine = &zv::async::current_or_fallback_runtime().context();
      c = ctx_.compare_exchange_strong(c, mine, std::memory_order_acq_rel) ? mine : c;
    }
    return *c;
  }

  BodyFactory make_body_;
  ImmediateBody run_now_;
  std::shared_ptr<FutureState> host_ref_;  // the host's reference, until free
  std::optional<Lowered> finished_start_;

  ~FutureState() {
    if (finished_start_) free_lowered(*finished_start_);
    if (slot_ != Slot::Empty) free_lowered(result_);
  }

 private:
  friend class BodyEnd;
  static thread_local FutureState* t_polling;
  // Marks this thread as running this future's body: work it submits needs no wake.
  struct Polling {
    explicit Polling(FutureState* s) : prev(std::exchange(t_polling, s)) {}
    ~Polling() { t_polling = prev; }
    FutureState* prev;
    async::detail::ThreadFrameCache cache;  // for a host's thread
  };

  void set_result(Lowered l) {
    result_ = l;
    slot_ = l.code == 0 ? Slot::Value : Slot::Failure;
    body_present_ = false;
  }

  // Under body_mu_.
  void start() {
    started_ = true;
    if (finished_start_) {
      set_result(*finished_start_);
      finished_start_.reset();
      return;
    }
    if (run_now_) {
      auto run = std::move(run_now_);
      set_result(run());
      return;
    }
    auto self = shared_from_this();
    auto entry = make_body_(BodyEnd(self));
    make_body_.reset();
    asio::any_io_executor ex = PollExecutor(std::move(self));
    // The body starts here, on the polling thread, and stores its outcome where it
    // finishes. co_spawn would add a frame and queue three handlers around it (its
    // start, a post after a body that never suspended, its completion). The
    // cancellation slot is signal_'s own: abandon() emits under body_mu_, which
    // the body holds whenever it runs before that.
    async::detail::entry_thread(std::move(entry), ex, signal_.slot()).launch();
  }

  // Runs on the polling thread, or on the runtime once abandoned.
  void body_done(Lowered out) noexcept {
    finished_.store(true, std::memory_order_release);
    if (abandoned_.load(std::memory_order_acquire)) {
      free_lowered(out);
      return;
    }
    set_result(out);  // body_mu_ is held by the poll that runs us
  }

  // Runs queued work on this thread; true when work is left after the budget.
  bool drain() {
    for (int i = 0; i < kPollBudget; ++i) {
      Task t;
      {
        std::lock_guard lock(q_mu_);
        if (queue_.empty()) break;
        t = queue_.pop();
      }
      t();
    }
    std::lock_guard lock(q_mu_);
    return !queue_.empty();
  }

  // Drops an unfinished body: cancels it and lets it unwind on the runtime, or
  // here when it never needed one. Under body_mu_.
  void abandon() {
    if (!body_present_) return;
    body_present_ = false;
    if (!started_) {
      make_body_.reset();
      run_now_.reset();
      if (finished_start_) {
        free_lowered(*finished_start_);
        finished_start_.reset();
      }
      return;
    }
    abandoned_.store(true, std::memory_order_release);
    if (!finished_.load(std::memory_order_acquire)) {
      // Work that the cancellation submits runs at once, so that a wake-up already
      // queued resumes a body that knows it was cancelled.
      Polling here(this);
      run_inline_ = true;
      signal_.emit(asio::cancellation_type::terminal);
      run_inline_ = false;
    }
    asio::io_context* c = ctx_.load(std::memory_order_acquire);
    if (!c) {
      // The body used no runtime: let it unwind now, then hand what is left over.
      {
        Polling here(this);
        drain();
      }
      if (finished_.load(std::memory_order_acquire)) return;
      try {
        c = static_cast<asio::io_context*>(&context());
      } catch (...) {
        return;  // no runtime can be built: what is left stays queued
      }
    }
    std::lock_guard lock(q_mu_);
    detached_.emplace(asio::make_strand(*c));
    while (!queue_.empty()) {
      asio::post(*detached_, queue_.pop());
    }
  }

  std::mutex body_mu_;
  bool started_ = false;
  bool body_present_ = true;
  Slot slot_ = Slot::Empty;
  Lowered result_;
  asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abandoned_{false};
  bool run_inline_ = false;  // under body_mu_, on the thread that holds it

  std::mutex q_mu_;
  TaskQueue queue_;
  std::optional<asio::strand<asio::io_context::executor_type>> detached_;
  std::atomic<asio::io_context*> ctx_{nullptr};

  Continuation cont_;
};

thread_local FutureState* FutureState::t_polling = nullptr;

void BodyEnd::operator()(Lowered out) noexcept { s_->body_done(out); }

}  // namespace detail

asio::execution_context& PollExecutor::query(asio::execution::context_t) const { return s_->context(); }

void PollExecutor::submit(detail::Task t) const { s_->submit(std::move(t)); }

namespace {

// The handle is the state's address (one allocation for both); the reference it
// stands for is the state's hold on itself, given up by free.
uint64_t register_future(std::shared_ptr<detail::FutureState> s) {
  detail::FutureState* raw = s.get();
  raw->host_ref_ = std::move(s);
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(raw));
}

detail::FutureState* from_handle(uint64_t handle) {
  return reinterpret_cast<detail::FutureState*>(static_cast<uintptr_t>(handle));
}

// A temporary reference for the duration of one call.
std::shared_ptr<detail::FutureState> borrow(uint64_t handle) {
  if (handle == 0) return nullptr;
  return from_handle(handle)->shared_from_this();
}

}  // namespace

uint64_t new_future(detail::BodyFactory make) {
  auto s = std::make_shared<detail::FutureState>();
  s->make_body_ = std::move(make);
  return register_future(std::move(s));
}

uint64_t new_immediate_future(detail::ImmediateBody run) {
  auto s = std::make_shared<detail::FutureState>();
  s->run_now_ = std::move(run);
  return register_future(std::move(s));
}

uint64_t new_finished_future(Lowered outcome) {
  auto s = std::make_shared<detail::FutureState>();
  s->finished_start_ = outcome;
  return register_future(std::move(s));
}

void future_poll(uint64_t handle, ZvFutureContinuation callback, uint64_t data) {
  if (auto s = borrow(handle)) s->poll(callback, data);
}

void future_cancel(uint64_t handle) {
  if (auto s = borrow(handle)) s->cancel();
}

void future_free(uint64_t handle) {
  if (handle == 0) return;
  auto host_ref = std::move(from_handle(handle)->host_ref_);
  host_ref->free();
}

bool future_take(uint64_t handle, Lowered& out) {
  auto s = borrow(handle);
  return s && s->take(out);
}

}  // namespace zv::ffi
