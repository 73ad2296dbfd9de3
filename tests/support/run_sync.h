// Runs a coroutine to completion on an io_context and returns its result (tests only).
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::testing {

inline void run_sync(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  auto work = boost::asio::make_work_guard(io);
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  // The value is stored by a wrapping coroutine rather than passed to a completion handler:
  // GCC reports a false "may be used uninitialized" in Asio's handler binder for values
  // such as std::optional<std::vector<double>>.
  std::optional<T> result;
  run_sync(
      io,
      [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(aw), result));
  return std::move(*result);
}

}  // namespace korvane::testing
