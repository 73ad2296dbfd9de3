// A request's project binding follows its task across suspensions, never leaks into a
// task interleaved with it, and reaches the event-bus callbacks it starts.
#include "foundation/project_binding.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/event_bus.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace asio = boost::asio;

// Each timer wait suspends the coroutine, so the three tasks interleave on one thread. After every
// resume the binding must still be the one the task started with.
asio::awaitable<void> task(std::string expect, int rounds, std::vector<std::string>& seen) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    auto b = current_project_binding();
    // A dash stands for no binding.
    seen.push_back(b ? *b : "-");
    EXPECT_EQ(b ? *b : "-", expect);
  }
}

TEST(ProjectBindingTest, FollowsItsTaskOnly) {
  asio::io_context io;
  std::vector<std::string> seen;
  using Bound = BindingExecutor<asio::any_io_executor>;
  auto a = std::make_shared<const std::string>("aaaaaaaaaaaaaaaa");
  auto b = std::make_shared<const std::string>("bbbbbbbbbbbbbbbb");
  // Spawning on the binding executor carries the binding into the task; the third task, spawned on
  // the plain io_context, runs unbound.
  asio::co_spawn(Bound(io.get_executor(), a), task(*a, 5, seen), asio::detached);
  asio::co_spawn(Bound(io.get_executor(), b), task(*b, 5, seen), asio::detached);
  asio::co_spawn(io, task("-", 5, seen), asio::detached);
  io.run();
  // Three tasks of five rounds each.
  EXPECT_EQ(seen.size(), 15u);
  // Once the loop ends, no binding is left on the thread.
  EXPECT_FALSE(current_project_binding());
}

TEST(ProjectBindingTest, EventCallbacksRunWithThePublishersBinding) {
  testing::TestEngine te;
  auto& bus = te.engine->ext<EventBus>();
  std::vector<std::string> got;
  bus.subscribe(CHANNEL, &got, [&](const std::string&) {
    auto b = current_project_binding();
    got.push_back(b ? *b : "-");
  });
  {
    BindingScope scope(std::make_shared<const std::string>("cccccccccccccccc"));
    // Published inside the scope, this callback still sees the binding when io.run calls it after
    // the scope has closed. The second publish, outside the scope, sees none.
    bus.publish(Json{{"type", "x"}});
  }
  bus.publish(Json{{"type", "y"}});
  te.io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"cccccccccccccccc", "-"}));
}

}  // namespace
}  // namespace korvane
