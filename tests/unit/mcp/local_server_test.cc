// The local server in-process: start-up through the one tool-call path (writes serialised
// by the engine-wide write lock), the upkeep task's timing, and serving over pipes.
#include "mcp/local_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/errors.h"
#include "crypto/encryption_engine.h"
#include "mcp/upkeep.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"
#include "tools/tool_runner.h"

namespace korvane::mcp {
namespace {

namespace asio = boost::asio;
using korvane::testing::run_sync;
using korvane::testing::TestEngine;
using namespace std::chrono_literals;

class LocalServerTest : public ::testing::Test {
 protected:
  // Fast key derivation is switched on in the constructor, before any test starts a server on the
  // engine.
  LocalServerTest() { testing::use_fast_key_derivation(*te_.engine); }

  // A tool body that logs its start, waits 20 ms on the engine's loop, then logs its end; the wait
  // lets other calls run in between, which shows any overlap in the log.
  static asio::awaitable<ToolResult> paused(Engine& engine, std::vector<std::string>* log,
                                            std::string label) {
    log->push_back(label + " start");
    asio::steady_timer timer(engine.loop(), 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    log->push_back(label + " end");
    co_return json_result(Json{{"stored", label}});
  }

  TestEngine te_;
};

// Two remembers and a recall are started together as tools/call lines; the log shows that the
// remembers run one after the other while the recall overlaps them.
TEST_F(LocalServerTest, ConcurrentRemembersOverMcpRunOneAfterTheOther) {
  LocalServer local(*te_.engine);
  // The server's initialize runs first, and the MCP initialize request is then sent, because
  // tools/call is refused until it has been answered.
  run_sync(te_.io, local.initialize());
  ASSERT_TRUE(run_sync(
      te_.io, local.server().handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                                         R"("params":{"protocolVersion":"2025-06-18"}})")));
  std::vector<std::string> log;
  // The handlers are replaced in the catalogue, so calls take the real server path but end in
  // paused().
  te_.engine->ext<ToolCatalogue>().set_handler(
      "korvane_remember", [&log](Engine& engine, Project&, const Json& args) {
        return paused(engine, &log, args.value("content", std::string()));
      });
  te_.engine->ext<ToolCatalogue>().set_handler(
      "korvane_recall", [&log](Engine& engine, Project&, const Json&) {
        return paused(engine, &log, "recall");
      });

  std::vector<std::string> answers;
  // Each line is handled in its own detached coroutine on te_.io, so all three are in flight at
  // once; the line is captured by value because send returns before the coroutine runs.
  auto send = [&](int id, const char* tool, const char* arguments) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":")" + tool +
                       R"(","arguments":)" + arguments + "}}";
    asio::co_spawn(
        te_.io,
        [&, line]() -> asio::awaitable<void> {
          answers.push_back(*co_await local.server().handle_line(line));
        },
        asio::detached);
  };
  send(1, "korvane_remember", R"({"content":"a"})");
  send(2, "korvane_remember", R"({"content":"b"})");
  send(3, "korvane_recall", R"({"query":"q"})");
  ASSERT_TRUE(testing::run_until(te_.io, [&] { return answers.size() == 3; }));

  // The writes never interleave; the read runs alongside the first write.
  std::vector<std::string> writes;
  // Log entries that do not start with "recall" are the write entries, kept in log order.
  std::copy_if(log.begin(), log.end(), std::back_inserter(writes),
               [](const std::string& e) { return e.rfind("recall", 0) != 0; });
  EXPECT_EQ(writes, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
  auto at = [&](const char* e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  // "recall start" comes before "a end", so the read did not wait for the first write to finish.
  EXPECT_LT(at("recall start"), at("a end"));
  for (const std::string& answer : answers) {
    EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos) << answer;
  }
  run_sync(te_.io, local.shutdown());
}

TEST_F(LocalServerTest, UpkeepRunsAfterItsDelayWhileServingAndStopsAtShutDown) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Only these fields are set; the rest of the options keep their defaults.
  LocalServerOptions options{.in_fd = in[0], .out_fd = out[1], .upkeep_delay = 30ms,
                             .upkeep_interval = 30ms};
  LocalServer local(*te_.engine, options);
  int job_runs = 0;
  te_.engine->ext<LocalUpkeep>().add_job(
      {"count", 10, true, true, [&](Engine&, Project&) -> asio::awaitable<void> {
         ++job_runs;
         co_return;
       }});

  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n";
  // Both requests are in the pipe before serving starts, and they fit in its buffer.
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The client keeps its end open until two cycles ran (at most ten seconds), then closes it.
  asio::steady_timer close_later(te_.io);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms on the same io_context that serves the pipes; input is closed once two
  // cycles have run or ten seconds have passed, and the end of input ends run().
  std::function<void()> close_when_cycled = [&] {
    close_later.expires_after(20ms);
    close_later.async_wait([&](boost::system::error_code) {
      if (local.cycles() >= 2 || std::chrono::steady_clock::now() > give_up) {
        ::close(in[1]);
      } else {
        close_when_cycled();
      }
    });
  };
  close_when_cycled();

  run_sync(te_.io, local.run());
  ::close(out[1]);
  std::string written;
  char buf[4096];
  // Reads until end of file, which comes only because out[1] was closed just above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, n);
  ::close(in[0]);
  ::close(out[0]);

  // Standard output carried the two answers and nothing else.
  ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_NE(written.find(R"("serverInfo":{"name":"korvane-memory")"), std::string::npos);
  EXPECT_NE(written.find(R"({"jsonrpc":"2.0","id":2,"result":{}})"), std::string::npos);
  // Cycles ran while serving (delay then interval), and none after shut-down.
  EXPECT_GE(local.cycles(), 2);
  // Each cycle ran the counting job exactly once.
  EXPECT_EQ(job_runs, local.cycles());
  const int after = job_runs;
  // restart() lets the stopped io_context run again; 100 ms is more than three intervals, so a
  // timer still armed would have added runs.
  te_.io.restart();
  te_.io.run_for(100ms);
  EXPECT_EQ(job_runs, after);
  EXPECT_TRUE(get_encryption_engine(te_.engine->default_project()).is_ready());
}

TEST_F(LocalServerTest, ShutDownDoesNotWaitLongerThanItsGraceForAStuckCycle) {
  // A zero delay starts the first cycle at once, and a 50 ms grace limits how long shutdown waits.
  LocalServerOptions options{.upkeep_delay = 0ms, .shutdown_grace = 50ms};
  LocalServer local(*te_.engine, options);
  // A job that waits until the test lets it go (as a backup or a push on a slow network).
  asio::steady_timer stuck(te_.io);
  // A time point of max() never fires on its own; only cancel() ends the wait.
  stuck.expires_at(asio::steady_timer::time_point::max());
  bool job_started = false;
  te_.engine->ext<LocalUpkeep>().add_job(
      {"stuck", 10, true, true, [&](Engine&, Project&) -> asio::awaitable<void> {
         job_started = true;
         boost::system::error_code ec;
         // redirect_error makes the cancellation return an error code instead of throwing out of
         // the job.
         co_await stuck.async_wait(asio::redirect_error(asio::use_awaitable, ec));
       }});
  run_sync(te_.io, local.initialize());
  ASSERT_TRUE(testing::run_until(
      te_.io, [&] { return job_started; }, 30s));

  // false reports that the grace ran out while the cycle was still running.
  EXPECT_FALSE(run_sync(te_.io, local.shutdown()));
  // Let the job end so nothing outlives the engine.
  stuck.cancel();
  te_.io.restart();
  te_.io.run_for(100ms);
}

// The engine factory always throws; every call tries to start it again, counts one attempt, and
// answers a failed result that includes the exception's message.
TEST_F(LocalServerTest, FallbackThatCannotStartFailsTheCallAndTriesAgainNextTime) {
  int attempts = 0;
  LocalFallback fallback(te_.io.get_executor(), [&]() -> std::unique_ptr<Engine> {
    ++attempts;
    throw Error("disk full");
  });
  for (int i = 1; i <= 2; ++i) {
    ToolCallResult result = run_sync(te_.io, fallback.call("korvane_status", Json::object()));
    EXPECT_TRUE(result.is_error);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["text"],
              R"({"error": "Daemon unreachable and the local engine could not start: disk full"})");
    EXPECT_EQ(attempts, i);
  }
  EXPECT_FALSE(fallback.started());
  // Shutting down a fallback whose engine never started succeeds.
  EXPECT_TRUE(run_sync(te_.io, fallback.shutdown()));
}

}  // namespace
}  // namespace korvane::mcp
