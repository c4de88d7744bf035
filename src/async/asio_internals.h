// The one place that uses Asio's internals (its detail namespace). No other file
// includes an Asio detail header or names that namespace; the async tests check it
// (AsioInternals.ConfinedToOneFile). Each use below was measured against the
// public route it replaces (see docs/architecture.md, "Asio internals").
//
// On a Boost upgrade, re-check against the new release, then move the version:
// - awaitable_thread<Executor>(entry, executor, parent slot, cancellation_state)
//   and launch(): resumes the entry frame on the calling thread until its first
//   suspension; a thread destroyed before launch posts its frames' unwinding to
//   the executor;
// - awaitable_thread_entry_point: the value type of a bottom frame;
// - awaitable frames, handlers and cancellation handlers still allocate through
//   thread_info_base from thread_context::top_of_thread_call_stack(), which is null
//   outside an io_context's run, and thread_context::thread_call_stack::context
//   still pushes a (key, thread_info_base) pair for its lifetime.
#pragma once

#include <boost/version.hpp>

#if BOOST_VERSION != 108100
#error "src/async/asio_internals.h relies on Asio internals of Boost 1.81 (awaitable_thread, awaitable_thread_entry_point, thread_context, thread_info_base): re-check each use listed at the top of that file against this Boost release, then update the version it accepts"
#endif

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace zv::async {

// A coroutine started as the bottom frame of its own thread of execution, without
// co_spawn (an exported future's body): it returns nothing and lets no exception out.
using EntryPoint = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point>;

namespace detail {

// The thread of `entry` on `ex`, cancelled through `slot`. `launch()` runs it on
// the calling thread until its first suspension. co_spawn would add a frame, two
// work guards and three handlers queued on the body's executor (its start, a post
// after a body that finishes without suspending, its completion).
inline auto entry_thread(EntryPoint entry, const boost::asio::any_io_executor& ex,
                         boost::asio::cancellation_slot slot) {
  return boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>(
      std::move(entry), ex, slot, boost::asio::cancellation_state(slot));
}

// Asio takes coroutine frames, handlers and cancellation handlers from a cache of
// the running thread, which exists only inside an io_context's run. While one of
// these lives, a thread that runs inside none (a host's thread polling a future)
// lends Asio a cache of its own, kept for the thread's life; a thread inside an
// io_context keeps that context's.
class ThreadFrameCache : boost::asio::detail::thread_context {
 public:
  ThreadFrameCache() {
    if (!top_of_thread_call_stack()) ctx_.emplace(&t_key, t_info);
  }
  ThreadFrameCache(const ThreadFrameCache&) = delete;
  ThreadFrameCache& operator=(const ThreadFrameCache&) = delete;

 private:
  static inline thread_local boost::asio::detail::thread_info_base t_info;
  static inline boost::asio::detail::thread_context t_key;
  std::optional<thread_call_stack::context> ctx_;
};

}  // namespace detail
}  // namespace zv::async
