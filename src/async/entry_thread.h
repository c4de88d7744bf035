// Coroutines started as the bottom frame of their own thread of execution,
// without co_spawn: no extra frame and no handlers queued around the body.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

namespace zv::async {

// Such a coroutine: it returns nothing and lets no exception out.
using EntryPoint = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point>;

namespace detail {

// The thread of `entry` on `ex`, cancelled through `slot`. `launch()` runs it on
// the calling thread until its first suspension.
inline auto entry_thread(EntryPoint entry, const boost::asio::any_io_executor& ex,
                         boost::asio::cancellation_slot slot) {
  return boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>(
      std::move(entry), ex, slot, boost::asio::cancellation_state(slot));
}

}  // namespace detail
}  // namespace zv::async
