// The write lock's hold observer: one report per holder, from the moment the holder runs
// with the lock to its release, also when the lock passes straight to a waiter.
#include "base/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutexTest, ObserverSeesEachHolderStartAndRelease) {
  asio::io_context io;
  AsyncMutex lock;
  std::vector<std::string> events;
  lock.set_hold_observer([&](bool held) { events.push_back(held ? "held" : "released"); });
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    events.push_back(name);
    // Let the other holder queue up behind this one.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  asio::co_spawn(io, holder("a"), asio::detached);
  asio::co_spawn(io, holder("b"), asio::detached);
  io.run();
  ASSERT_TRUE(lock.try_lock());
  lock.set_hold_observer({});  // unset: nothing is reported
  EXPECT_EQ(events,
            (std::vector<std::string>{"held", "a", "released", "held", "b", "released", "held"}));
}

}  // namespace
}  // namespace korvane
