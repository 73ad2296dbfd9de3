// Coroutine helpers for the engine loop: run blocking work on the worker pool and resume
// on the loop, and the FIFO, non-re-entrant write lock.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;

// Runs fn() on the pool and returns its result on the caller's executor (the engine loop).
// Exceptions thrown by fn reach the awaiting coroutine.
template <class F>
auto run_on_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<decltype(fn())> {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(pool.get_executor(), asio::use_awaitable);
  std::exception_ptr error;
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

// A FIFO, non-re-entrant asynchronous mutex for one executor (the engine loop).
// lock() grants waiters in the order they asked; the guard releases on destruction, so
// an exception or a cancelled coroutine never leaves it held.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  bool try_lock();
  bool locked() const { return locked_; }
  size_t waiters() const { return waiters_.size(); }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  void unlock();

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvane
