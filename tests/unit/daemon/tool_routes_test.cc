// The tool routes inside the application: argument objects, body rules, access and the
// envelope, with every catalogue handler replaced by one that echoes its call.
#include "daemon/tool_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/encryption_engine.h"
#include "daemon/app.h"
#include "daemon/classifier.h"
#include "foundation/project_identity.h"
#include "mcp/mcp_server.h"
#include "mcp/tool_registration.h"
#include "support/daemon_app.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"
#include "tools/tool_args.h"

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeClock;
using korvane::testing::run_sync;
using korvane::testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One handler invocation as a recorder saw it: the catalogue row's tool name, the hash of the
// project the route bound, and the exact argument object the handler received.
struct Call {
  std::string tool;
  std::string project;
  Json arguments;
};

// Runs the real application over a temporary home and a fake clock, then swaps every catalogue
// handler for a recorder, so route parsing, body rules, access checks and the envelope are
// exercised while no real tool logic runs.
class ToolRoutesTest : public ::testing::Test {
 protected:
  // Startup must come first: the current token is dereferenced without a check, and every later
  // request authenticates with it by default.
  void SetUp() override {
    app =
        std::make_unique<DaemonApp>(io.get_executor(), korvane::testing::app_options(tmp, &clock));
    run_sync(io, app->startup());
    master = *app->tokens().current_token();
    get_encryption_engine(app->engine().default_project()).ensure_ready_blocking();

    ToolCatalogue& catalogue = app->engine().ext<ToolCatalogue>();
    for (const auto& row : catalogue.rows()) {
      std::string name = row.definition.name;
      // name is captured by value so each recorder keeps its own row's name after the loop
      // variable is gone; the call is recorded before the echo is built.
      catalogue.set_handler(name, [this, name](Engine&, Project& project, const Json& args) {
        calls.push_back({name, project.hash(), args});
        return echo(args);
      });
    }
  }

  // A successful answer's data is therefore {"echo": arguments}; for example, {"content": "x"}
  // comes back as data {"echo": {"content": "x"}}, which shows the handler saw the arguments
  // unchanged.
  static asio::awaitable<ToolResult> echo(Json args) {
    co_return json_result(Json{{"echo", args}});
  }

  // The master token is added only when no headers are passed. Any header list replaces it
  // wholesale, so a caller that needs both a token and another header must supply Authorization
  // itself, as the project-binding test does.
  Response call(const std::string& method, const std::string& target, std::string body = "",
                Headers headers = {}) {
    if (headers.empty()) headers = {{"Authorization", "Bearer " + master}};
    return run_sync(io, app->handle(korvane::testing::app_request(
                            method, target, std::move(headers), std::move(body))));
  }

  // Members are destroyed in reverse order, so app goes before io, clock and tmp, which it was
  // built from.
  TempDir tmp;
  FakeClock clock;
  asio::io_context io;
  std::unique_ptr<DaemonApp> app;
  std::string master;
  std::vector<Call> calls;
};

// Empty query values are dropped ("?id=" gives {}), "limit=5" arrives as the number 5, and
// percent-escapes are decoded before the tool sees them.
TEST_F(ToolRoutesTest, EachRouteBuildsItsArgumentObject) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* tool;
    Json arguments;
  };
  const std::vector<Case> cases = {
      {"POST", "/tools/remember", R"({"content": "x"})", "korvane_remember", {{"content", "x"}}},
      {"POST", "/tools/recall", R"({"query": "q"})", "korvane_recall", {{"query", "q"}}},
      {"GET", "/tools/status", "", "korvane_status", Json::object()},
      {"GET", "/tools/receipt", "", "korvane_receipt", Json::object()},
      {"GET", "/tools/receipt?id=", "", "korvane_receipt", Json::object()},
      {"GET", "/tools/receipt?id=abc", "", "korvane_receipt", {{"receipt_id", "abc"}}},
      // The id arrives percent-encoded: agent text never shapes the request line.
      {"GET",
       "/tools/receipt?id=a%26b%3D1%20%2F..%2Fx",
       "",
       "korvane_receipt",
       {{"receipt_id", "a&b=1 /../x"}}},
      {"GET",
       "/tools/receipt?receipt_type=store&limit=5",
       "",
       "korvane_receipt",
       {{"receipt_type", "store"}, {"limit", 5}}},
      // A limit that is not a whole number reaches the tool as text, for it to judge.
      {"GET", "/tools/receipt?limit=&receipt_type=", "", "korvane_receipt", Json::object()},
      {"POST", "/tools/inspect", "", "korvane_inspect", Json::object()},
      {"POST", "/tools/inspect", R"({"memory_id": "m"})", "korvane_inspect", {{"memory_id", "m"}}},
      {"POST",
       "/tools/annihilate",
       R"({"confirm": true})",
       "korvane_annihilate",
       {{"confirm", true}}},
      {"POST", "/tools/prime", "{}", "korvane_prime", Json::object()},
      {"GET", "/tools/config", "", "korvane_config", Json::object()},
      {"GET",
       "/tools/config?key=decay%20threshold",
       "",
       "korvane_config",
       {{"key", "decay threshold"}}},
      {"POST", "/tools/config", R"({"action": "get"})", "korvane_config", {{"action", "get"}}},
      {"POST", "/tools/backup", R"({"action": "list"})", "korvane_backup", {{"action", "list"}}},
      {"POST", "/tools/enterprise", "{}", "korvane_enterprise", Json::object()},
      {"POST", "/tools/crossagent", "{}", "korvane_crossagent", Json::object()},
      {"POST", "/tools/inherit", "{}", "korvane_inherit", Json::object()},
      {"POST", "/tools/snapshot", "", "korvane_snapshot", Json::object()},
      {"POST", "/tools/restore", "", "korvane_restore", Json::object()},
      {"POST", "/tools/forget", R"({"memory_id": "m"})", "korvane_forget", {{"memory_id", "m"}}},
      {"POST", "/tools/list", "", "korvane_list", Json::object()},
      {"POST", "/tools/list", R"({"tier": "working"})", "korvane_list", {{"tier", "working"}}},
      {"GET",
       "/tools/list?topic=db%20ops&limit=5&cursor=MTIz&since=2026-01-01&until=&tier=episodic",
       "",
       "korvane_list",
       {{"tier", "episodic"},
        {"topic", "db ops"},
        {"since", "2026-01-01"},
        {"limit", 5},
        {"cursor", "MTIz"}}},
      // Valid JSON that is not an object is refused before the tool.
      {"POST", "/tools/remember", "[1, 2]", "korvane_remember", Json::array({1, 2})},
      {"POST", "/tools/recall", "\"text\"", "korvane_recall", Json("text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    calls.clear();
    Response r = call(c.method, c.target, c.body);
    // Refused or not, every case answers 200: success or refusal lives in the envelope, not in the
    // HTTP status.
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer;
    ASSERT_TRUE(py_loads(r.body, answer));
    // Arguments the tool's schema refuses come back as the refusal, without a call.
    std::optional<std::string> refusal;
    // The expected refusal comes from schema_violation against that tool's own input schema rather
    // than from the table, so each case is held to whatever the schema decides.
    for (const auto& d : tool_definitions()) {
      if (d.name == c.tool) refusal = tool_args::schema_violation(d.input_schema, c.arguments);
    }
    if (refusal) {
      // A refusal carries the same text in data.error and in a top-level error key.
      EXPECT_EQ(answer,
                (Json{{"success", false}, {"data", {{"error", *refusal}}}, {"error", *refusal}}));
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // Json equality means a success envelope may hold only success and data; any extra key would
    // fail.
    EXPECT_EQ(answer, (Json{{"success", true}, {"data", {{"echo", c.arguments}}}}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, c.tool);
    EXPECT_EQ(calls[0].arguments, c.arguments);
  }
  // An argument the schema refuses never reaches the tool; the envelope says it failed.
  calls.clear();
  Response refused = call("GET", "/tools/receipt?limit=2.5");
  ASSERT_EQ(refused.status, 200);
  // The body is compared byte for byte, so the key order (success, data, error) and the ": " and
  // ", " separators are part of what is checked.
  EXPECT_EQ(refused.body, R"({"success": false, "data": {"error": "Argument 'limit' must be a )"
                          R"(whole number"}, "error": "Argument 'limit' must be a whole number"})");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolRoutesTest, RequiredBodyMissingOrMalformedAnswers500WithoutCallingTheTool) {
  const char* required[] = {"/tools/remember",   "/tools/recall",     "/tools/annihilate",
                            "/tools/prime",      "/tools/config",     "/tools/backup",
                            "/tools/enterprise", "/tools/crossagent", "/tools/inherit",
                            "/tools/forget"};
  for (const char* path : required) {
    // Empty, broken, and a complete object followed by trailing text: all three count as malformed
    // and give the same fixed 500 body.
    for (const char* body : {"", "{not json", "{\"a\": 1} trailing"}) {
      SCOPED_TRACE(std::string(path) + " [" + body + "]");
      Response r = call("POST", path, body);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, R"({"detail": "Internal Server Error"})");
    }
  }
  // An optional body that is present must be JSON too.
  for (const char* path : {"/tools/inspect", "/tools/snapshot", "/tools/restore", "/tools/list"}) {
    EXPECT_EQ(call("POST", path, "{oops").status, 500) << path;
  }
  // No recorder ran for any of these requests, so body checks reject them before a handler is
  // reached.
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolRoutesTest, ClassifyAnswersLargeBodiesFromTheWorkerPool) {
  std::string text = "We decided to use SQLite. ";
  while (text.size() < 2 * CLASSIFY_POOL_BYTES) text += "lorem ipsum dolor sit amet ";
  // The text opens with a decision about SQLite and is padded past twice CLASSIFY_POOL_BYTES. It
  // is sent whole and as a 200-character prefix, and both must give the same verdict and tags,
  // with truncated present only above CLASSIFY_SCAN_LIMIT.
  for (const std::string& t : {text, text.substr(0, 200)}) {
    Response r = call("POST", "/tools/classify", py_dumps(Json{{"text", t}}));
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer;
    ASSERT_TRUE(py_loads(r.body, answer));
    const Json& data = answer["data"];
    EXPECT_EQ(data["worth_remembering"], true);
    EXPECT_EQ(data["topic_tags"], Json::parse(R"(["database", "decision"])"));
    EXPECT_EQ(data.contains("truncated"), t.size() > CLASSIFY_SCAN_LIMIT);
  }
  // No recorder logged a call, so classify is answered without the catalogue handlers.
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolRoutesTest, WithoutAValidTokenNoToolRuns) {
  for (const ToolRoute& route : tool_route_table()) {
    // Both header lists are non-empty, so call() adds no master token: one list has no
    // Authorization at all, the other a wrong bearer.
    for (const Headers& headers :
         {Headers{{"X-Client-Type", "vscode"}}, Headers{{"Authorization", "Bearer wrong"}}}) {
      Response r = call(route.method, route.path, "{}", headers);
      EXPECT_EQ(r.status, 401) << route.path;
      EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");
    }
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(ToolRoutesTest, ToolsRunForTheBoundProjectAndFailuresStayInTheEnvelope) {
  const std::string hash = "0123456789abcdef";
  // X-Project-Hash binds the call to that project; without the header, as in the next request, the
  // default project is used.
  Response r = call("POST", "/tools/remember", R"({"content": "x"})",
                    {{"Authorization", "Bearer " + master}, {"X-Project-Hash", hash}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].project, hash);

  call("GET", "/tools/status");
  EXPECT_EQ(calls.back().project, app->engine().default_project_hash());

  app->engine().ext<ToolCatalogue>().set_handler(
      "korvane_status", [](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
        throw std::runtime_error("no such table: x");
        // co_return after the throw only makes the lambda a coroutine returning an awaitable; it
        // is never reached.
        co_return ToolResult{};
      });
  r = call("GET", "/tools/status");
  EXPECT_EQ(r.status, 200);
  // A handler exception still answers 200, with "Tool execution failed: " prefixed to its message
  // in both data.error and error.
  EXPECT_EQ(r.body,
            R"({"success": false, "data": {"error": "Tool execution failed: no such table: x"}, )"
            R"("error": "Tool execution failed: no such table: x"})");

  // A tool not built yet answers through the catalogue's placeholder.
  app->engine().ext<ToolCatalogue>().set_handler("korvane_backup", nullptr);
  r = call("POST", "/tools/backup", "{}");
  EXPECT_EQ(r.status, 200);
  // Only the presence of an error key is checked; the placeholder's wording is not fixed here.
  EXPECT_NE(r.body.find(R"("error": )"), std::string::npos) << r.body;
}

// The daemon and the MCP server run tools through one path, so a failure reads the same in
// both: the daemon's `data` is exactly the object the MCP answer's text holds.
TEST_F(ToolRoutesTest, DaemonAndMcpAnswerTheSameErrorTexts) {
  mcp::McpServer server("korvane-memory", "test");
  // A separate MCP server gets the same engine's tools for the default project; initialize must
  // yield a reply before any tools/call.
  register_all_tools(server, app->engine(), app->engine().default_project());
  ASSERT_TRUE(run_sync(io, server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                                              R"("params":{"protocolVersion":"2025-06-18"}})")));
  ToolCatalogue& catalogue = app->engine().ext<ToolCatalogue>();
  auto throwing = [](Engine&, Project&, const Json&) -> asio::awaitable<ToolResult> {
    // The quotes in the message make the comparison also cover their escaping in both the daemon
    // body and the MCP text.
    throw std::runtime_error("database is \"locked\"");
    co_return ToolResult{};
  };
  struct Case {
    const char* tool;
    const char* method;
    const char* path;
    ToolHandler handler;
  };
  const std::vector<Case> cases = {
      {"korvane_remember", "POST", "/tools/remember", throwing},  // a writer
      {"korvane_status", "GET", "/tools/status", throwing},       // a reader
      {"korvane_backup", "POST", "/tools/backup", nullptr},       // not built yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    catalogue.set_handler(c.tool, c.handler);
    Json daemon_answer;
    ASSERT_TRUE(py_loads(call(c.method, c.path, "{}").body, daemon_answer));
    std::string line = Json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", c.tool}, {"arguments", Json::object()}}}}
                           .dump();
    Json mcp_answer = Json::parse(*run_sync(io, server.handle_line(line)));
    EXPECT_EQ(mcp_answer["result"]["isError"], true);
    Json text = Json::parse(mcp_answer["result"]["content"][0]["text"].get<std::string>());
    EXPECT_TRUE(text.contains("error")) << text.dump();
    // The MCP result's first content text, parsed as JSON, must equal the daemon's data object for
    // every kind of failure.
    EXPECT_EQ(daemon_answer["data"], text);
  }
}

}  // namespace
}  // namespace korvane::daemon
