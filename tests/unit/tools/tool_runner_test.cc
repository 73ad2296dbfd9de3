/*
 * Tests the tool runner, which takes every call through a check of the tool name, a check of the
 * arguments against the published schema, the catalogue's handler and the telemetry record. The
 * fixture builds a test engine on a fake clock with telemetry on. It also installs a fake HTTP
 * client, so the events the collector flushes can be read back from the request bodies. Tests swap
 * handlers through the catalogue. Paused handlers log their start and end around a timer, so the
 * logged order shows when the runner's write lock lets calls overlap. Each call is driven to
 * completion on the engine's io loop.
 */
#include "tools/tool_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "crypto/encryption_engine.h"
#include "maintenance/telemetry.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/run_until.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace asio = boost::asio;
using testing::FakeClock;
using testing::FakeHttpClient;
using testing::run_sync;
using testing::TestEngine;

class ToolRunnerTest : public ::testing::Test {
 protected:
  // Test settings with telemetry switched on, so that each tool call leaves events for sent_events
  // to read back.
  static Settings settings() {
    Settings s = testing::test_settings();
    s.telemetry_enabled = true;
    return s;
  }
  // Member order matters here: clock_ is declared before te_, so it exists when te_ takes its
  // address. project_ binds to a project owned by te_, so it must come after te_.
  ToolRunnerTest() : te_(settings(), &clock_), project_(te_.default_project()) {
    auto http = std::make_unique<FakeHttpClient>();
    http_ = http.get();
    // The engine takes ownership of the fake client, and http_ keeps a non-owning pointer for
    // reading the captured requests later.
    te_.engine->set_service<HttpClient>(std::move(http));
    // The slow key derivation once, up front; calls then find the keys ready.
    get_encryption_engine(project_).ensure_ready_blocking();
  }

  // Both are engine extensions looked up on each use: tests change handlers through the catalogue
  // and make calls through the runner.
  ToolCatalogue& catalogue() { return te_.engine->ext<ToolCatalogue>(); }
  ToolRunner& runner() { return te_.engine->ext<ToolRunner>(); }

  // The tool's required arguments (schema-valid placeholders) added to `arguments`, so
  // the call reaches the handler.
  static Json with_required(const std::string& name, Json arguments) {
    // Non-object arguments are returned unchanged, which leaves the runner to refuse them with its
    // own check.
    if (!arguments.is_object()) return arguments;
    for (const auto& d : tool_definitions()) {
      // Only a definition with this name that has a required list is used, and every other
      // definition is skipped.
      if (d.name != name || !d.input_schema.contains("required")) continue;
      for (const auto& key : d.input_schema["required"]) {
        const std::string k = key.get<std::string>();
        // Values the caller supplied are kept; only missing required keys get a placeholder.
        if (arguments.contains(k)) continue;
        const Json& rule = d.input_schema["properties"][k];
        // An enum takes its first allowed value, a boolean takes true, and anything else takes the
        // string "x". For example, a missing boolean confirm becomes true.
        if (rule.contains("enum")) {
          arguments[k] = rule["enum"][0];
        } else if (rule.value("type", "") == "boolean") {
          arguments[k] = true;
        } else {
          arguments[k] = "x";
        }
      }
    }
    return arguments;
  }
  ToolResult call(const std::string& name, const Json& arguments = Json::object()) {
    // Every call made through this helper gets the required placeholders, so a handler is reached
    // even when a test passes no arguments.
    return run_sync(te_.io, runner().call(project_, name, with_required(name, arguments)));
  }
  static std::string only_text(const ToolResult& result) {
    EXPECT_EQ(result.size(), 1u);
    // An empty result has already failed the size expectation; returning an empty string lets the
    // caller continue.
    if (result.empty()) return "";
    EXPECT_EQ(result[0].at("type"), "text");
    return result[0].at("text").get<std::string>();
  }
  // The telemetry events recorded so far, as the collector sends them.
  std::vector<Json> sent_events() {
    // Flushing makes the collector send everything recorded so far through the fake client. Each
    // request body carries an events array, and these arrays are joined in request order. Earlier
    // flushes stay in the list, so callers slice off the events they have already seen.
    run_sync(te_.io, te_.engine->ext<TelemetryCollector>().flush());
    std::vector<Json> events;
    for (const HttpRequest& request : http_->requests()) {
      Json body = Json::parse(request.body);
      for (const Json& e : body.at("events")) events.push_back(e);
    }
    return events;
  }

  // A handler that notes its start and end around a pause on the loop; the label carries
  // the call's "n" argument when there is one.
  ToolHandler paused(std::string name, std::chrono::milliseconds pause) {
    // The lambda captures this so the coroutine can append to log_. The label takes the optional
    // string argument n, so n "2" on a handler named remember gives "remember 2".
    return [this, name, pause](Engine& engine, Project&, const Json& args) {
      std::string label = args.contains("n") ? name + " " + args["n"].get<std::string>() : name;
      return pause_and_log(engine, &log_, label, pause);
    };
  }
  // The label is taken by value and the log by pointer, so both stay valid across the suspension.
  // The timer runs on the engine's loop, which lets other coroutines interleave while this one
  // waits. The result echoes the label back as {"tool": label}.
  static asio::awaitable<ToolResult> pause_and_log(Engine& engine, std::vector<std::string>* out,
                                                   std::string label,
                                                   std::chrono::milliseconds pause) {
    out->push_back(label + " start");
    asio::steady_timer timer(engine.loop(), pause);
    co_await timer.async_wait(asio::use_awaitable);
    out->push_back(label + " end");
    co_return json_result(Json{{"tool", label}});
  }

  // Members are destroyed in reverse order, so te_ goes before the clock it points to.
  FakeClock clock_;
  TestEngine te_;
  Project& project_;
  FakeHttpClient* http_ = nullptr;
  std::vector<std::string> log_;
};

// An unknown name gets an error text and sends no telemetry at all.
TEST_F(ToolRunnerTest, UnknownToolAnswersErrorAndRecordsNothing) {
  EXPECT_EQ(only_text(call("korvane_teleport", Json{{"x", 1}})),
            "{\"error\": \"Unknown tool: korvane_teleport\"}");
  EXPECT_TRUE(sent_events().empty());
}

// Arguments are checked against the published schema before any work: the handler never
// runs, and the error names the argument and the rule.
TEST_F(ToolRunnerTest, ArgumentsOutsideTheSchemaAreRefusedBeforeTheHandler) {
  bool ran = false;
  for (const char* tool : {"korvane_remember", "korvane_recall", "korvane_inspect",
                           "korvane_annihilate", "korvane_backup", "korvane_receipt"}) {
    // Each tool under test gets a handler whose only effect is to set ran, so any call that
    // reaches a handler shows up.
    catalogue().set_handler(
        tool, [&ran](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
          ran = true;
          co_return json_result(Json{{"ok", true}});
        });
  }
  struct Case {
    const char* tool;
    Json arguments;
    const char* error;
  };
  const Case cases[] = {
      {"korvane_remember", Json::object(), "Missing required argument 'content'"},
      {"korvane_remember", Json{{"content", "  "}}, "Argument 'content' must not be empty"},
      {"korvane_remember", Json{{"content", "c"}, {"importance", 5}},
       "Argument 'importance' must be between 0 and 1"},
      {"korvane_remember", Json{{"content", "c"}, {"importance", "high"}},
       "Argument 'importance' must be a number"},
      {"korvane_remember", Json{{"content", "c"}, {"tier", "forever"}},
       "Argument 'tier' must be one of: working, episodic"},
      {"korvane_remember", Json{{"content", "c"}, {"topic_tags", Json::array({"a", 3})}},
       "Each item of 'topic_tags' must be a string"},
      {"korvane_recall", Json::object(), "Missing required argument 'query'"},
      {"korvane_recall", Json{{"query", "q"}, {"max_results", 0}},
       "Argument 'max_results' must be between 1 and 50"},
      {"korvane_recall", Json{{"query", "q"}, {"max_results", 2.5}},
       "Argument 'max_results' must be a whole number"},
      {"korvane_recall", Json{{"query", "q"}, {"tiers", Json::array({"episodic", "dreams"})}},
       "Each item of 'tiers' must be one of: working, episodic, semantic"},
      {"korvane_inspect", Json::object(), "Missing required argument 'memory_id'"},
      {"korvane_annihilate", Json{{"scope", "project"}}, "Missing required argument 'confirm'"},
      {"korvane_annihilate", Json{{"scope", "project"}, {"confirm", "yes"}},
       "Argument 'confirm' must be true or false"},
      {"korvane_backup", Json{{"action", "explode"}},
       "Argument 'action' must be one of: create, restore, list"},
      {"korvane_receipt", Json::array({1}), "Arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    // The runner is called directly, without with_required, so missing required arguments stay
    // missing.
    ToolResult result = run_sync(te_.io, runner().call(project_, c.tool, c.arguments));
    // The text is compared as parsed JSON, so its spacing does not matter.
    EXPECT_EQ(Json::parse(only_text(result)), Json({{"error", c.error}}));
    EXPECT_TRUE(tool_result_failed(result));
  }
  // No refused case reached a handler.
  EXPECT_FALSE(ran);
  // Within the rules, and with a null for an optional argument, the handler runs.
  EXPECT_FALSE(tool_result_failed(
      call("korvane_remember", Json{{"content", "c"}, {"importance", 1}, {"tier", nullptr}})));
  EXPECT_TRUE(ran);
}

TEST_F(ToolRunnerTest, ToolWithoutHandlerAnswersNotAvailable) {
  for (const char* name : {"korvane_status", "korvane_snapshot"}) {
    // A null handler makes the runner answer "not available yet" rather than "Unknown tool".
    catalogue().set_handler(name, nullptr);
    EXPECT_EQ(only_text(call(name)),
              std::string("{\"error\": \"Tool not available yet: ") + name + "\"}");
  }
}

TEST_F(ToolRunnerTest, HandlerReceivesArgumentsAsSentAndItsResultIsReturned) {
  catalogue().set_handler(
      "korvane_recall",
      [this](Engine&, Project& project, const Json& arguments) -> asio::awaitable<ToolResult> {
        // Advancing the fake clock by 0.01234 s inside the handler gives a duration of 12.34 ms,
        // which the event's duration_ms reports as 12.3.
        clock_.advance(0.01234);
        // The handler receives the same project object that was passed to call.
        EXPECT_EQ(&project, &project_);
        co_return json_result(Json{{"echo", arguments}});
      });
  // Arguments the schema does not name reach the handler untouched.
  for (const Json& args : {Json{{"query", "q"}, {"max_results", 50}, {"extra", "x"}},
                           Json{{"query", "q"}, {"extra", Json::array({"x"})}}}) {
    // The answer is the handler's result in py_dumps_indent2 form, so the arguments echo back with
    // the extra key the schema does not name.
    EXPECT_EQ(only_text(call("korvane_recall", args)), py_dumps_indent2(Json{{"echo", args}}));
  }
  std::vector<Json> events = sent_events();
  // Two calls give exactly two events, one for each call; only the first is checked in detail.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "tool_called");
  EXPECT_EQ(events[0]["event_category"], "tool_usage");
  EXPECT_EQ(py_dumps(events[0]["properties"]),
            "{\"tool\": \"korvane_recall\", \"duration_ms\": 12.3, \"status\": \"success\"}");
}

TEST_F(ToolRunnerTest, ThrowingHandlerAnswersExecutionFailedAsValidJsonAndReleasesTheLock) {
  // One reader and one writer: the answer, the events and the lock are the same for both.
  for (const char* name : {"korvane_inspect", "korvane_remember"}) {
    SCOPED_TRACE(name);
    // sent_events returns everything sent so far, so the count before this round is noted here and
    // those events are erased below.
    const size_t earlier = sent_events().size();
    catalogue().set_handler(name,
                            [this](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
                              // 0.25 s on the fake clock becomes duration_ms 250.0 in the event
                              // with status error.
                              clock_.advance(0.25);
                              // The quotes and the backslash in the message check that the error
                              // is escaped into valid JSON.
                              throw std::runtime_error("bad \"id\" \\ here");
                              // This co_return makes the lambda a coroutine; the throw always
                              // comes before it.
                              co_return ToolResult{};
                            });
    // memory_id meets inspect's requirement, and with_required adds the content that remember
    // requires.
    std::string text = only_text(call(name, Json{{"memory_id", "m"}}));
    EXPECT_EQ(text, "{\"error\": \"Tool execution failed: bad \\\"id\\\" \\\\ here\"}");
    EXPECT_EQ(Json::parse(text)["error"], "Tool execution failed: bad \"id\" \\ here");
    // Whether the tool only reads or also writes, the write lock is free once the handler has
    // thrown.
    EXPECT_FALSE(runner().write_lock().locked());
    // One tool_called event with status error, then one error event naming the failure's kind.
    std::vector<Json> events = sent_events();
    events.erase(events.begin(), events.begin() + static_cast<long>(earlier));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(py_dumps(events[0]["properties"]),
              std::string("{\"tool\": \"") + name +
                  "\", \"duration_ms\": 250.0, \"status\": \"error\"}");
    EXPECT_EQ(events[1]["event_type"], "error");
    EXPECT_EQ(events[1]["event_category"], "error");
    EXPECT_EQ(py_dumps(events[1]["properties"]),
              std::string("{\"tool\": \"") + name + "\", \"error_type\": \"runtime_error\"}");
  }
  // The next writing call proceeds.
  catalogue().set_handler("korvane_remember", paused("remember", std::chrono::milliseconds(1)));
  // A short paused handler shows that the lock was released, because a lock still held would keep
  // this call waiting.
  EXPECT_EQ(Json::parse(only_text(call("korvane_remember"))), (Json{{"tool", "remember"}}));
}

TEST_F(ToolRunnerTest, WritersRunOneAfterAnotherWhileReadersRunAlongside) {
  // The pauses are chosen so that the lock decides the order: remember takes 40 ms, snapshot 5 ms
  // and recall 10 ms.
  catalogue().set_handler("korvane_remember", paused("remember", std::chrono::milliseconds(40)));
  catalogue().set_handler("korvane_snapshot", paused("snapshot", std::chrono::milliseconds(5)));
  catalogue().set_handler("korvane_recall", paused("recall", std::chrono::milliseconds(10)));

  int done = 0;
  // Each call runs as a detached coroutine on te_.io. tool and args are copied because the
  // coroutine outlives this call to spawn, while done and the fixture are captured by reference.
  auto spawn = [&](std::string tool, Json args) {
    asio::co_spawn(
        te_.io,
        [&, tool, args]() -> asio::awaitable<void> {
          co_await runner().call(project_, tool, with_required(tool, args));
          ++done;
        },
        asio::detached);
  };
  spawn("korvane_remember", Json{{"n", "1"}});
  spawn("korvane_remember", Json{{"n", "2"}});
  spawn("korvane_recall", Json::object());
  spawn("korvane_snapshot", Json::object());
  // run_until drives the loop until all four calls have finished.
  ASSERT_TRUE(testing::run_until(te_.io, [&] { return done == 4; }));

  // remember 1 takes the lock first. recall needs no lock and finishes its 10 ms inside remember
  // 1's 40 ms. remember 2 waits for the lock, and snapshot waits too, starting only after remember
  // 2 ends. So snapshot is held back like a writer, and the waiters are served in the order they
  // were spawned.
  const std::vector<std::string> expected = {
      "remember 1 start", "recall start",   "recall end",     "remember 1 end",
      "remember 2 start", "remember 2 end", "snapshot start", "snapshot end"};
  EXPECT_EQ(log_, expected);
  EXPECT_FALSE(runner().write_lock().locked());
}

// A background job holding the write lock keeps writing tools out until it lets go.
TEST_F(ToolRunnerTest, WriteLockHeldElsewhereHoldsBackWritingTools) {
  catalogue().set_handler("korvane_remember", paused("remember", std::chrono::milliseconds(1)));
  catalogue().set_handler("korvane_recall", paused("recall", std::chrono::milliseconds(1)));
  int done = 0;
  asio::co_spawn(
      te_.io,
      [&]() -> asio::awaitable<void> {
        // The job takes the runner's own write lock directly and holds it for 30 ms.
        AsyncMutex::Guard guard = co_await runner().write_lock().lock();
        log_.push_back("job start");
        asio::steady_timer timer(te_.io, std::chrono::milliseconds(30));
        co_await timer.async_wait(asio::use_awaitable);
        log_.push_back("job end");
        ++done;
      },
      asio::detached);
  for (const char* tool : {"korvane_remember", "korvane_recall"}) {
    asio::co_spawn(
        te_.io,
        [&, tool]() -> asio::awaitable<void> {
          co_await runner().call(project_, tool, with_required(tool, Json::object()));
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(testing::run_until(te_.io, [&] { return done == 3; }));
  // recall runs and ends while the job holds the lock, and remember starts only after the job
  // ends.
  EXPECT_EQ(log_, (std::vector<std::string>{"job start", "recall start", "recall end", "job end",
                                            "remember start", "remember end"}));
}

}  // namespace
}  // namespace korvane
