/*
 * Holds the non-template helpers behind select, which pick its executor and starting branch and
 * recognise a cancelled branch, plus the two timer waits.
 */
#include "async/select.h"

#include <system_error>

#include <boost/asio/io_context.hpp>

namespace zv::async {
namespace detail {

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// `n` must not be 0, as n - 1 would wrap; for n = 3 the inclusive bounds give 0 to 2.
size_t random_index(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

asio::any_io_executor select_executor(const asio::any_io_executor& ex) {
  // The strand is needed because SelectState's winner and in_op flags have no lock.
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return ex;
}

}  // namespace detail

awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zv::async
