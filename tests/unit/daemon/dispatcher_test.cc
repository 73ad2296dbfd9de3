#include "daemon/dispatcher.h"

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
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;
using korvane::testing::run_sync;
using korvane::testing::TestEngine;

Settings telemetry_on() {
  Settings s = korvane::testing::test_settings();
  s.telemetry_enabled = true;  // no HttpClient service: batches are dropped, never sent
  return s;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : t(telemetry_on()), project(t.default_project()) {
    // The slow derivation once, up front; call_tool then finds the keys ready.
    get_encryption_engine(project).ensure_ready_blocking();
  }

  ToolCatalogue& catalogue() { return t.engine->ext<ToolCatalogue>(); }
  ToolDispatcher& dispatcher() { return t.engine->ext<ToolDispatcher>(); }
  size_t usage_events() { return t.engine->ext<TelemetryCollector>().get_buffer_size(); }

  Json call(const std::string& tool, const Json& args = Json::object()) {
    return run_sync(t.io, dispatcher().call_tool(project, tool, args));
  }

  // A handler that notes its start and end around a pause on the loop; `label` reads the
  // call's "n" argument when there is one.
  ToolHandler paused(std::string name, std::chrono::milliseconds pause) {
    return [this, name, pause](Engine& engine, Project&, const Json& args) {
      std::string label = args.contains("n") ? name + " " + args["n"].get<std::string>() : name;
      return pause_and_log(engine, &log, label, pause);
    };
  }

  static asio::awaitable<ToolResult> pause_and_log(Engine& engine, std::vector<std::string>* out,
                                                   std::string label,
                                                   std::chrono::milliseconds pause) {
    out->push_back(label + " start");
    asio::steady_timer timer(engine.loop(), pause);
    co_await timer.async_wait(asio::use_awaitable);
    out->push_back(label + " end");
    co_return json_result(Json{{"tool", label}});
  }

  TestEngine t;
  Project& project;
  std::vector<std::string> log;
};

TEST(UnwrapToolResult, FirstTextParsedOrWrapped) {
  struct Case {
    ToolResult result;
    Json expected;
  };
  const std::vector<Case> cases = {
      {text_result("{\n  \"stored\": true,\n  \"id\": \"m1\"\n}"),
       Json{{"stored", true}, {"id", "m1"}}},
      {text_result("[1, 2]"), Json::array({1, 2})},
      {text_result("42"), Json(42)},
      {text_result("not json"), Json{{"result", "not json"}}},
      {text_result(""), Json{{"result", ""}}},
      {{}, Json{{"result", nullptr}}},
      {{Json{{"type", "image"}}}, Json{{"result", nullptr}}},
      {{Json{{"type", "text"}, {"text", "{\"a\": 1}"}}, Json{{"type", "text"}, {"text", "2"}}},
       Json{{"a", 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unwrap_tool_result(c.result), c.expected) << c.expected.dump();
  }
}

TEST(ReadOnlyTools, MembershipByName) {
  for (const char* name : {"korvane_config", "korvane_recall", "korvane_status", "korvane_inspect",
                           "korvane_receipt", "korvane_restore"}) {
    EXPECT_TRUE(is_read_only_tool(name)) << name;
  }
  for (const char* name :
       {"korvane_remember", "korvane_annihilate", "korvane_prime", "korvane_backup",
        "korvane_enterprise", "korvane_crossagent", "korvane_inherit", "korvane_snapshot"}) {
    EXPECT_FALSE(is_read_only_tool(name)) << name;
  }
}

TEST_F(DispatcherTest, UnknownToolAnswersErrorAndRecordsNothing) {
  EXPECT_EQ(call("korvane_nope"), (Json{{"error", "Unknown tool: korvane_nope"}}));
  EXPECT_EQ(usage_events(), 0u);
}

TEST_F(DispatcherTest, SuccessUnwrapsAndRecordsUsage) {
  Json seen;
  catalogue().set_handler("korvane_status",
                          [&](Engine&, Project&, const Json& args) -> asio::awaitable<ToolResult> {
                            seen = args;
                            co_return text_result("not json");
                          });
  // A body that is not an object reaches the handler as it is.
  EXPECT_EQ(call("korvane_status", Json::array({"x"})), (Json{{"result", "not json"}}));
  EXPECT_EQ(seen, Json::array({"x"}));
  EXPECT_EQ(usage_events(), 1u);
}

TEST_F(DispatcherTest, ToolNotBuiltYetAnswersThroughTheCatalogue) {
  catalogue().set_handler("korvane_prime", nullptr);  // back to the catalogue's placeholder
  Json data = call("korvane_prime");
  ASSERT_TRUE(data.contains("error")) << data.dump();
  EXPECT_NE(data["error"].get<std::string>().find("korvane_prime"), std::string::npos);
}

TEST_F(DispatcherTest, FailingWriterAnswersItsMessageAndReleasesTheLock) {
  catalogue().set_handler("korvane_remember",
                          [](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
                            throw Error("disk on fire");
                            co_return ToolResult{};
                          });
  EXPECT_EQ(call("korvane_remember"), (Json{{"error", "disk on fire"}}));
  EXPECT_FALSE(dispatcher().write_lock().locked());
  EXPECT_EQ(usage_events(), 0u);

  catalogue().set_handler("korvane_remember", paused("remember", std::chrono::milliseconds(1)));
  EXPECT_EQ(call("korvane_remember"), (Json{{"tool", "remember"}}));
}

TEST_F(DispatcherTest, WritersRunOneAfterAnotherWhileReadersRunAlongside) {
  catalogue().set_handler("korvane_remember", paused("remember", std::chrono::milliseconds(40)));
  catalogue().set_handler("korvane_snapshot", paused("snapshot", std::chrono::milliseconds(5)));
  catalogue().set_handler("korvane_recall", paused("recall", std::chrono::milliseconds(10)));

  std::vector<Json> answers(4);
  int done = 0;
  auto spawn = [&](int i, std::string tool, Json args) {
    asio::co_spawn(
        t.io,
        [&, i, tool, args]() -> asio::awaitable<void> {
          answers[i] = co_await dispatcher().call_tool(project, tool, args);
          ++done;
        },
        asio::detached);
  };
  spawn(0, "korvane_remember", Json{{"n", "1"}});
  spawn(1, "korvane_remember", Json{{"n", "2"}});
  spawn(2, "korvane_recall", Json::object());
  spawn(3, "korvane_snapshot", Json::object());
  t.io.restart();
  while (done < 4) t.io.run_one();

  const std::vector<std::string> expected = {
      "remember 1 start", "recall start",   "recall end",     "remember 1 end",
      "remember 2 start", "remember 2 end", "snapshot start", "snapshot end"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(answers[2], (Json{{"tool", "recall"}}));
  EXPECT_FALSE(dispatcher().write_lock().locked());
}

}  // namespace
}  // namespace korvane::daemon
