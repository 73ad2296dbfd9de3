// Runs a coroutine to completion on an io_context and returns its result (tests only).
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvane::testing {

template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.restart();
  // Keeps run_one() waiting while the coroutine is away on another executor (run_on_pool).
  auto work = boost::asio::make_work_guard(io);
  while (!result && !error) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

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

}  // namespace korvane::testing
