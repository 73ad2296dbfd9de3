// Runs an engine loop until a condition holds, for tests that wait on background work
// (tasks on the loop, results posted back from the pool or another thread). Test thread
// only; the loop runs on the calling thread.
#pragma once

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <utility>

namespace korvane::testing {

// How long run_until waits unless told otherwise: far above any healthy wait, so a slow
// machine never fails a test, while a condition that never holds still ends it.
inline constexpr std::chrono::seconds RUN_UNTIL_LIMIT{10};

// Runs `io` until `predicate()` holds or `deadline` passes; returns whether it held. The
// predicate is checked before the first handler and after each one, and at least every
// 10 ms meanwhile, so a condition that another thread makes true is seen without a handler
// on the loop. A stopped loop is restarted first; the loop is left runnable.
template <class Predicate>
bool run_until(boost::asio::io_context& io, Predicate&& predicate,
               std::chrono::steady_clock::time_point deadline) {
  if (io.stopped()) io.restart();
  auto work = boost::asio::make_work_guard(io);
  while (!predicate()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                     std::chrono::milliseconds(10));
    io.run_one_for(slice);
    if (io.stopped()) io.restart();
  }
  return true;
}

// The same with a deadline `within` from now.
template <class Predicate>
bool run_until(boost::asio::io_context& io, Predicate&& predicate,
               std::chrono::steady_clock::duration within = RUN_UNTIL_LIMIT) {
  return run_until(io, std::forward<Predicate>(predicate),
                   std::chrono::steady_clock::now() + within);
}

}  // namespace korvane::testing
