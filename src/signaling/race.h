// An operation of the session raced with its cancellation token.
#pragma once

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.h"
#include "async/select.h"
#include "base/result.h"
#include "signaling/error.h"

namespace zv::signaling {

// `op` raced with `token`: Cancelled without starting it when the token has
// already fired; the operation wins a tie.
template <class T>
boost::asio::awaitable<Result<T, SignalSessionError>> raced(boost::asio::awaitable<Result<T, SignalSessionError>> op,
                                                            async::CancellationToken token) {
  if (token.is_cancelled()) co_return Err(SignalSessionError::cancelled());
  auto r = co_await async::select(std::move(op), token.cancelled());
  if (r.index() == 1) co_return Err(SignalSessionError::cancelled());
  co_return std::move(std::get<0>(r));
}

}  // namespace zv::signaling
