/*
 * Implements AsyncMutex. A free lock is taken at once; otherwise the caller waits on its own timer
 * set to never expire. unlock hands ownership over by setting granted and cancelling that timer,
 * so waiters resume in queue order and already hold the lock.
 */
#include "base/async.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>

namespace korvane {

bool AsyncMutex::try_lock() {
  if (locked_) return false;
  locked_ = true;
  notify(true);
  return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    notify(true);
    co_return Guard(this);
  }
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  // redirect_error stops the cancel from throwing; granted separates a hand-over from a
  // cancellation.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!waiter->granted) {
    // Cancelled before the lock was handed over: leave the queue.
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  notify(true);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  notify(false);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the next waiter; locked_ stays true.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace korvane
