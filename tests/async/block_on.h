// Test helper: runs a coroutine on an executor and blocks the calling thread
// (never a runtime worker) until it has finished.
#pragma once

#include <exception>
#include <future>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "async/runtime.h"
#include "async/wait.h"

namespace zv::test {

using async::awaitable;

template <class T, class Executor>
T block_on(const Executor& ex, awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  auto run = [](awaitable<T> a, std::promise<T>& p) -> awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      p.set_value();
    } else {
      p.set_value(co_await std::move(a));
    }
  };
  boost::asio::co_spawn(ex, run(std::move(a), p), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
  });
  return f.get();
}

template <class T>
T block_on(async::Runtime& rt, awaitable<T> a) {
  return block_on(boost::asio::make_strand(rt.executor()), std::move(a));
}

}  // namespace zv::test
