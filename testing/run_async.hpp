// Runs one coroutine to completion on a small thread pool and returns its
// value: the shape of the launcher's main, for tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>

namespace vorn::testing {

template <typename F>
auto run_async(F make, unsigned threads = 2) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  boost::asio::thread_pool pool(threads);
  std::optional<T> out;
  boost::asio::co_spawn(
      pool, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); }, boost::asio::detached);
  pool.join();
  return std::move(*out);
}

}  // namespace vorn::testing
