// Coroutine helpers for the engine loop: run blocking work on the worker pool and resume
// on the loop, and the FIFO, non-re-entrant write lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

namespace asio = boost::asio;

// Runs fn() on the pool and returns its result on the caller's executor (the engine loop).
// Exceptions thrown by fn reach the awaiting coroutine.
// Pass fn as a named variable (`auto job = [...]{...}; co_await run_on_pool(pool, job);`):
// GCC 12 destroys a temporary lambda with non-trivial captures (strings, vectors) twice
// when it is created inside the co_await expression.
template <class F>
auto run_on_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  // A coroutine spawned on the pool runs there; awaiting it resumes the caller on its own
  // executor. (Awaiting a post to the pool would resume on the caller's executor at once,
  // running fn on the loop.)
  return asio::co_spawn(
      pool.get_executor(), [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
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

  // Measurement: called with true when a holder starts to run with the lock (lock() or
  // try_lock() returns it) and with false when that holder releases it, on the lock's
  // executor, so the time between two calls is one holder's hold. A lock handed to a waiter
  // counts from the waiter's resumption, not from the release. Empty (the default): nothing
  // is called.
  void set_hold_observer(std::function<void(bool held)> observer) {
    observer_ = std::move(observer);
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  void unlock();

  void notify(bool held) {
    if (observer_) observer_(held);
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::function<void(bool)> observer_;
};

}  // namespace korvane
