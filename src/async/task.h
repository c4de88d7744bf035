// Tasks: spawn a coroutine onto a runtime, or a blocking function onto the
// blocking pool, and get a JoinHandle back.
//
// A JoinHandle can be awaited (join) and aborted; destroying it detaches the task,
// which runs on to its end. Each spawned coroutine runs on a strand of its own, so
// an abort is delivered as a terminal cancellation on the task's own executor: the
// task's pending operation fails with operation_aborted and it unwinds.
// Cancellation: a cancelled join() takes nothing; the task runs on and can still
// be joined.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "async/runtime.h"
#include "async/select.h"
#include "async/wait.h"
#include "base/result.h"

namespace zv::async {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string message;  // Failed: what the task threw

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  std::string display() const {
    return kind == Kind::Cancelled ? std::string("task was cancelled") : "task failed: " + message;
  }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

namespace detail {

JoinError join_error_from(std::exception_ptr e);

template <class V>
class TaskState final : public WaitOwner {
 public:
  std::mutex& wait_mutex() override { return mu; }

  void finish(Result<V, JoinError> r) {
    WakeBatch wake;
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    done = true;
    wake.add_all(waiters);
  }

  std::mutex mu;
  std::optional<Result<V, JoinError>> result;  // until taken by join
  bool done = false;
  WaitList waiters;
  std::function<void()> abort;  // set before the task starts
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Value = ValueOf<T>;

  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task's end: its value, or Cancelled when it was aborted, or
  // Failed with the text of the exception that ended it. Cancelling the join leaves
  // the task running and the handle joinable. The outcome can be taken once.
  awaitable<Result<Value, JoinError>> join() { return join_impl(s_); }

  // Asks the task to stop; a task that has already finished keeps its outcome.
  void abort() const {
    if (s_ && s_->abort) s_->abort();
  }
  bool is_finished() const {
    std::lock_guard lock(s_->mu);
    return s_->done;
  }
  explicit operator bool() const { return s_ != nullptr; }

  explicit JoinHandle(std::shared_ptr<detail::TaskState<Value>> s) : s_(std::move(s)) {}

 private:
  static awaitable<Result<Value, JoinError>> join_impl(std::shared_ptr<detail::TaskState<Value>> s) {
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->result) {
          auto r = std::move(*s->result);
          s->result.reset();
          co_return r;
        }
        if (s->done) co_return Err(JoinError{JoinError::Kind::Failed, "outcome already taken"});
      }
      co_await detail::async_park(*s, s, [&](detail::Waiter* w) {
        if (s->done) return false;
        s->waiters.push_back(w);
        return true;
      });
      detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
  }

  std::shared_ptr<detail::TaskState<Value>> s_;
};

namespace detail {

// Runs the task and stores its value; a failure leaves through the exception.
template <class T, class V>
awaitable<void> run_task(awaitable<T> task, std::shared_ptr<TaskState<V>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->finish(Unit{});
  } else {
    st->finish(co_await std::move(task));
  }
}

template <class T, class V, class F>
awaitable<void> run_task_fn(F f, std::shared_ptr<TaskState<V>> st) {
  co_await run_task<T>(f(), std::move(st));
}

// The bottom of a task's coroutines: a failure that leaves the task ends it with
// the matching JoinError.
template <class V>
awaitable<void> task_entry(awaitable<void> body, std::shared_ptr<TaskState<V>> st) {
  try {
    co_await std::move(body);
  } catch (...) {
    st->finish(Err(join_error_from(std::current_exception())));
  }
}

// The completion of a task's co_spawn; it holds the cancellation signal that the
// task's slot belongs to until the task's thread has ended.
struct TaskDone {
  std::shared_ptr<void> keep;
  void operator()(std::exception_ptr) const noexcept {}
};

template <class T, class Start>
JoinHandle<T> spawn_on(const asio::io_context::executor_type& ex, Start&& start) {
  using V = ValueOf<T>;
  struct Abort {
    explicit Abort(const asio::io_context::executor_type& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
  };
  auto st = std::make_shared<TaskState<V>>();
  auto ab = std::make_shared<Abort>(ex);
  st->abort = [ab] {
    asio::post(ab->strand, [ab] { ab->signal.emit(asio::cancellation_type::terminal); });
  };
  // The task is spawned from a handler posted to its strand, so it never starts
  // inside spawn (co_spawn from a worker would run it inline up to its first
  // suspension) and co_spawn's own start runs inline, on the strand. Cancellation
  // is emitted on the strand, so the slot is the signal's own.
  auto entry = task_entry<V>(start(st), st);
  auto strand = ab->strand;
  asio::post(strand, [entry = std::move(entry), ab = std::move(ab)]() mutable {
    auto slot = ab->signal.slot();
    const auto& on = ab->strand;  // outlives the task: TaskDone holds its owner
    asio::co_spawn(on, std::move(entry), asio::bind_cancellation_slot(slot, TaskDone{std::move(ab)}));
  });
  return JoinHandle<T>(std::move(st));
}

template <class F>
struct AwaitableResult;
template <class T>
struct AwaitableResult<awaitable<T>> {
  using type = T;
};

}  // namespace detail

// Spawns the coroutine `task` on `rt`.
template <class T>
JoinHandle<T> spawn(Runtime& rt, awaitable<T> task) {
  return detail::spawn_on<T>(rt.executor(), [&](auto st) { return detail::run_task<T>(std::move(task), st); });
}

// Spawns `f()`, a function returning an awaitable, on `rt`; `f` lives until the
// coroutine has finished, so a lambda's captures stay valid in its body.
template <class F>
  requires std::is_invocable_v<F&>
auto spawn(Runtime& rt, F&& f) {
  using T = typename detail::AwaitableResult<std::invoke_result_t<F&>>::type;
  return detail::spawn_on<T>(rt.executor(), [&](auto st) {
    return detail::run_task_fn<T>(std::decay_t<F>(std::forward<F>(f)), st);
  });
}

// Spawns onto the runtime of the calling thread, else onto the core runtime.
template <class T>
JoinHandle<T> spawn(awaitable<T> task) {
  return spawn(current_or_core_runtime(), std::move(task));
}
template <class F>
  requires std::is_invocable_v<F&>
auto spawn(F&& f) {
  return spawn(current_or_core_runtime(), std::forward<F>(f));
}

// Runs `f()` on the blocking pool. Aborting before it has started skips it (the
// join reports Cancelled); a running function cannot be interrupted. Throws
// std::system_error when the pool has no thread and none can be started.
template <class F>
auto spawn_blocking(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using V = ValueOf<R>;
  struct Job {
    // A constructor, not aggregate initialisation, so that clang 14 (the fuzz
    // build) compiles make_shared<Job>(f).
    explicit Job(F&& fn) : f(std::forward<F>(fn)) {}
    std::decay_t<F> f;
    std::atomic<bool> aborted{false};
  };
  auto st = std::make_shared<detail::TaskState<V>>();
  auto job = std::make_shared<Job>(std::forward<F>(f));
  st->abort = [job] { job->aborted.store(true, std::memory_order_relaxed); };
  blocking_pool().submit([st, job] {
    if (job->aborted.load(std::memory_order_relaxed)) {
      st->finish(Err(JoinError{JoinError::Kind::Cancelled, {}}));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        job->f();
        st->finish(Unit{});
      } else {
        st->finish(job->f());
      }
    } catch (...) {
      st->finish(Err(detail::join_error_from(std::current_exception())));
    }
  });
  return JoinHandle<R>(std::move(st));
}

}  // namespace zv::async
