#include "foundation/background_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/engine.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_until;

// A body that sleeps until stopped, then records its name.
BackgroundTasks::Body sleeper(std::vector<std::string>& ended) {
  return [&ended](TaskToken token) -> asio::awaitable<void> {
    while (co_await token.sleep(1h)) {
    }
    ended.push_back(token.name());
  };
}

TEST(BackgroundTasksTest, StopAllStopsNewestFirstOneAtATimeAndRefusesNewTasks) {
  asio::io_context io;
  BackgroundTasks tasks(io.get_executor(), "test");
  std::vector<std::string> ended;
  std::vector<std::string> seen_running;  // what was still running when each one ended
  for (const char* name : {"first", "second", "third"}) {
    tasks.spawn(name, [&, name](TaskToken token) -> asio::awaitable<void> {
      while (co_await token.sleep(1h)) {
      }
      seen_running.push_back(std::to_string(tasks.names().size()));
      ended.push_back(name);
    });
  }
  io.poll();  // every body starts and sleeps
  EXPECT_EQ(tasks.names(), (std::vector<std::string>{"first", "second", "third"}));
  testing::run_sync(io, tasks.stop_all());
  EXPECT_EQ(ended, (std::vector<std::string>{"third", "second", "first"}));
  // Each task ended while the older ones were still running.
  EXPECT_EQ(seen_running, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_TRUE(tasks.names().empty());
  EXPECT_FALSE(tasks.spawn("late", sleeper(ended)));
  EXPECT_FALSE(tasks.every("late", 1ms, []() -> asio::awaitable<void> { co_return; }));
}

TEST(BackgroundTasksTest, PeriodicJobRunsOnItsIntervalOnceByNameAndOnceMoreOnStop) {
  asio::io_context io;
  BackgroundTasks tasks(io.get_executor(), "test");
  int runs = 0;
  auto job = [&runs]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  ASSERT_TRUE(tasks.every("tick", 5ms, job, {.run_on_stop = true}));
  EXPECT_FALSE(tasks.every("tick", 5ms, job));  // one periodic job per name
  EXPECT_TRUE(tasks.running("tick"));
  run_until(io, [&] { return runs >= 3; });
  ASSERT_GE(runs, 3);
  int before_stop = runs;
  testing::run_sync(io, tasks.stop("tick"));
  EXPECT_EQ(runs, before_stop + 1);  // the last run as it ends
  EXPECT_FALSE(tasks.running("tick"));
  EXPECT_TRUE(tasks.every("tick", 5ms, job));  // a stopped name may start again
  tasks.request_stop("tick");
  run_until(io, [&] { return !tasks.running("tick"); });
  EXPECT_FALSE(tasks.running("tick"));
}

TEST(BackgroundTasksTest, FailuresStayInTheirTask) {
  asio::io_context io;
  BackgroundTasks tasks(io.get_executor(), "test");
  int job_runs = 0;
  tasks.every("flaky", 2ms, [&job_runs]() -> asio::awaitable<void> {
    ++job_runs;
    throw std::runtime_error("job failed");
    co_return;
  });
  tasks.spawn("broken", [](TaskToken) -> asio::awaitable<void> {
    throw std::runtime_error("body failed");
    co_return;
  });
  run_until(io, [&] { return job_runs >= 2 && !tasks.running("broken"); });
  EXPECT_GE(job_runs, 2);  // a failed run does not end the periodic job
  EXPECT_FALSE(tasks.running("broken"));
  EXPECT_TRUE(tasks.running("flaky"));
  EXPECT_NO_THROW(testing::run_sync(io, tasks.stop_all()));
}

TEST(BackgroundTasksTest, DestroyedOwnerLeavesNoBodyRunning) {
  bool started = false;
  bool woke_to_work = false;
  int last_runs = 0;
  {
    testing::TestEngine t;
    // One task sleeps; another is spawned but has not run yet when its owner goes.
    engine_tasks(*t.engine).spawn("sleeping", [&](TaskToken token) -> asio::awaitable<void> {
      if (co_await token.sleep(1h)) woke_to_work = true;
    });
    // A periodic job with a last run on stop does not get it when its owner goes.
    engine_tasks(*t.engine).every("flush", 1h,
                                  [&]() -> asio::awaitable<void> {
                                    ++last_runs;
                                    co_return;
                                  },
                                  {.run_on_stop = true});
    t.io.restart();
    t.io.poll();
    project_tasks(t.engine->default_project())
        .spawn("queued", [&](TaskToken) -> asio::awaitable<void> {
          started = true;
          co_return;
        });
    EXPECT_FALSE(engine_tasks(*t.engine).closed());
    t.engine.reset();
    t.io.restart();
    t.io.poll();
  }
  EXPECT_FALSE(started);
  EXPECT_FALSE(woke_to_work);
  EXPECT_EQ(last_runs, 0);
}

TEST(BackgroundTasksTest, EngineStopsItsOwnWorkThenEachProjects) {
  testing::TestEngine t;
  std::vector<std::string> ended;
  project_tasks(t.engine->default_project()).spawn("project.work", sleeper(ended));
  engine_tasks(*t.engine).spawn("engine.early", sleeper(ended));
  engine_tasks(*t.engine).spawn("engine.late", sleeper(ended));
  testing::run_sync(t.io, stop_background_work(*t.engine));
  EXPECT_EQ(ended, (std::vector<std::string>{"engine.late", "engine.early", "project.work"}));
  EXPECT_TRUE(engine_tasks(*t.engine).closed());
  EXPECT_TRUE(project_tasks(t.engine->default_project()).closed());
}

}  // namespace
}  // namespace korvane
