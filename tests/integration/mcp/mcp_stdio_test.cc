// Runs korvane-mcp without a daemon (local server) with pipes for its standard streams and
// checks what a client sees: protocol messages only on stdout, the catalogue as defined,
// framing errors, exit at end of input, the session's telemetry reaching a local fake
// backend, and a signed-in user's cloud pushes and redacted global pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/loopback_backend.h"
#include "support/temp_home.h"
#include "tools/catalogue.h"

namespace korvane {
namespace {

using testing::FakeBackend;
using testing::ServerProcess;

// Two lines in one write: the initialize request with id 1, then the initialized notification,
// which has no id and so gets no answer.
const char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"it","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// Each request is written before any answer is read, and end of input comes from closing stdin, so
// every answer is checked after the process has exited.
TEST(McpStdioTest, ServesTheCatalogueAndEndsAtEndOfInput) {
  testing::TempDir tmp;
  ServerProcess server(testing::server_env(tmp.path()));
  server.send(kInitialize);
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
              "\n");
  server.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"korvane_teleport","arguments":{}}})"
      "\n");
  // A malformed line must produce a parse error and must not stop the server, since the ping and
  // prompts/list after it still need answers.
  server.send("{not json\n");
  server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
              "\n");
  server.send(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})"
              "\n");
  server.close_stdin();
  // finish() reads both streams until they close and then reaps the process, so exit status 0
  // means the server stopped by itself at end of input.
  ASSERT_EQ(server.finish(), 0) << server.err;

  std::map<std::string, Json> answers = server.answers();
  // Six answers, for ids 1, 2, 3 and "p", the parse error and prompts/list; the notification adds
  // none.
  EXPECT_EQ(answers.size(), 6u);
  const Json& init = answers["1"]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["serverInfo"]["name"], "korvane-memory");
  EXPECT_TRUE(init["capabilities"].contains("tools"));

  const Json& tools = answers["2"]["result"]["tools"];
  // The definitions are compared by position, so the order of tools/list must match the order of
  // tool_definitions().
  ASSERT_EQ(tools.size(), 16u);
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i], tool_definitions()[i].to_json()) << i;
  }

  // An unknown tool is answered as a normal result whose text is an error document, not as a
  // JSON-RPC error.
  EXPECT_EQ(answers["3"]["result"]["content"][0]["text"],
            "{\"error\": \"Unknown tool: korvane_teleport\"}");
  // answers() keys each message by its id as JSON text, so the parse error's null id becomes the
  // key "null" and the string id p becomes "\"p\"".
  EXPECT_EQ(answers["null"]["error"]["code"], -32700);
  EXPECT_EQ(answers["\"p\""]["result"], Json::object());
  // -32601 is the JSON-RPC code for method not found, which is what prompts/list gets here.
  EXPECT_EQ(answers["4"]["error"]["code"], -32601);

  // Only the start of the registration log line on stderr is checked, so the names of the later
  // tools can change without failing this test.
  EXPECT_NE(server.err.find("Registered 16 MCP tools: ['korvane_remember', 'korvane_recall', "),
            std::string::npos)
      << server.err;
}

TEST(McpStdioTest, SessionTelemetryLeavesInOneFinalBatch) {
  testing::TempDir tmp;
  FakeBackend backend;
  auto env = testing::server_env(tmp.path());
  // This relies on server_env() putting KORVANE_TELEMETRY_ENABLED last; the change turns telemetry
  // on.
  env.back().second = "true";
  env.emplace_back("KORVANE_TELEMETRY_ENDPOINT",
                   "http://127.0.0.1:" + std::to_string(backend.port()));
  ServerProcess server(env);
  server.send(kInitialize);
  // An unknown tool with no arguments at all: it still gets an answer, but it records no telemetry
  // event.
  server.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"korvane_teleport"}})"
      "\n");
  server.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"korvane_status","arguments":{}}})"
      "\n");
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;
  EXPECT_EQ(server.answers().size(), 3u);

  auto requests = backend.requests();
  // The whole session arrives as a single POST, so no event is sent while the session runs.
  ASSERT_EQ(requests.size(), 1u) << server.err;
  EXPECT_EQ(requests[0].first, "POST /telemetry/events HTTP/1.1");
  Json events = Json::parse(requests[0].second)["events"];
  // At least session_start, the korvane_status call and session_end.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event_type"], "session_start");
  EXPECT_EQ(events.front()["platform"], "vscode");
  EXPECT_EQ(events.back()["event_type"], "session_end");
  // The unknown tool records nothing; the catalogue tool records its call.
  EXPECT_EQ(events[1]["event_type"], "tool_called");
  EXPECT_EQ(events[1]["properties"]["tool"], "korvane_status");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// One MCP round trip per inspection tool: each answers its JSON document as the one text
// content of the call's result.
TEST(McpStdioTest, InspectionToolsAnswerOverMcp) {
  testing::TempDir tmp;
  ServerProcess server(testing::server_env(tmp.path()));
  server.send(kInitialize);
  const std::vector<std::pair<const char*, const char*>> calls = {
      {"korvane_status", "{}"},
      {"korvane_receipt", R"({"receipt_type": "store", "limit": 1})"},
      {"korvane_inspect", R"({"memory_id": "missing"})"},
      {"korvane_prime", R"({"action": "status"})"},
      {"korvane_config", R"({"decay_rate": 0.5})"},
  };
  // The ids are 10 to 14, and each argument text is spliced into the line as raw JSON.
  for (size_t i = 0; i < calls.size(); ++i) {
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
                R"(,"method":"tools/call","params":{"name":")" + calls[i].first +
                R"(","arguments":)" + calls[i].second + "}}\n");
  }
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;
  std::map<std::string, Json> answers = server.answers();

  auto document = [&](size_t i) {
    const Json& result = answers[std::to_string(10 + i)]["result"];
    // A tool that answers an error object is a failed call (the missing memory).
    EXPECT_EQ(result.value("isError", true), i == 2) << calls[i].first;
    Json doc = Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << calls[i].first;
    return doc;
  };
  // The home is new, so the status shows no episodic memories.
  EXPECT_EQ(document(0)["memory"]["episodic"], 0);
  Json receipts = document(1);
  EXPECT_EQ(receipts["receipts"], Json::array());
  EXPECT_EQ(receipts["chain_valid"], true);
  EXPECT_EQ(document(2)["error"], "Memory 'missing' not found.");
  EXPECT_EQ(document(3)["cache_hits"], 0);
  EXPECT_EQ(document(4)["updated"], Json({{"decay_rate", 0.5}}));
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// The maintenance tools through the local server: each answers its JSON document.
TEST(McpStdioTest, MaintenanceToolsAnswerOverMcp) {
  testing::TempDir tmp;
  // The target lies outside the Korvane home, so the export is allowed.
  const std::string target = (tmp.path() / "report.json").string();
  ServerProcess server(testing::server_env(tmp.path()));
  server.send(kInitialize);
  // Order matters: ids run from 10 to 16, the backup list comes before the create, and the
  // confirmed annihilate comes last so that it cannot affect the earlier answers.
  const std::vector<std::pair<const char*, Json>> calls = {
      {"korvane_backup", {{"action", "list"}}},
      {"korvane_backup", {{"action", "create"}}},
      {"korvane_enterprise", {{"action", "team_status"}}},
      {"korvane_enterprise", {{"action", "compliance_export"}, {"export_path", target}}},
      {"korvane_enterprise",
       {{"action", "compliance_export"},
        {"export_path", (tmp.path() / ".korvane/report.json").string()}}},
      {"korvane_annihilate", {{"scope", "project"}, {"confirm", false}}},
      {"korvane_annihilate", {{"scope", "project"}, {"confirm", true}}},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    server.send(Json{{"jsonrpc", "2.0"},
                     {"id", 10 + i},
                     {"method", "tools/call"},
                     {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                    .dump() +
                "\n");
  }
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;
  std::map<std::string, Json> answers = server.answers();
  auto document = [&](size_t i) {
    const Json& result = answers[std::to_string(10 + i)]["result"];
    Json doc = Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << calls[i].first;
    return doc;
  };
  // The list runs before the create, so it finds no backups.
  EXPECT_EQ(document(0), Json({{"backups", Json::array()}, {"count", 0}}));
  EXPECT_EQ(document(1)["status"], "success");
  EXPECT_EQ(document(2)["team_id"], "default");
  EXPECT_EQ(document(3)["status"], "exported");
  // The export writes a real file at the requested path.
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  // The same export aimed inside the home (<root>/.korvane) is refused with an error document.
  EXPECT_EQ(document(4), Json({{"error", "Refused export_path: it lies inside the Korvane home"}}));
  EXPECT_EQ(document(5),
            Json({{"error", "Annihilation requires confirm=true. This action is IRREVERSIBLE."}}));
  EXPECT_EQ(document(6)["status"], "completed");
}

using testing::LoopbackBackend;

// With a signed-in user and a loopback fake cloud backend: a stored memory and its receipt
// reach the backend under the workspace's project hash (the pushes finish before the
// process exits at end of input), and a global pin answers with the airlock's redaction.
TEST(McpCloudSyncTest, LocalServerPushesUnderTheWorkspaceHashAndRedactsGlobalPins) {
  // Every request to the fake cloud gets a 200 with success true.
  LoopbackBackend backend([](const LoopbackBackend::Request&) {
    return LoopbackBackend::Answer{200, R"({"success": true})"};
  });
  testing::TempDir tmp;
  const std::filesystem::path workspace = tmp.path() / "workspace";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(tmp.path() / ".korvane");
  // Written before the server starts, these credentials make the user signed in; the access token
  // comes back later as the bearer token.
  std::ofstream(tmp.path() / ".korvane" / "auth.json")
      << R"({"access_token": "tok", "refresh_token": "ref", "user": {"id": "u-7"}})";

  auto env = testing::server_env(tmp.path());
  env.emplace_back("KORVANE_CLOUD_SYNC_URL", backend.url());
  ServerProcess server(env);
  server.send(kInitialize);
  // kInitialize went through send(), which marks initialize as sent, so call_tool() does not send
  // a second one.
  Json stored = server.call_tool(
      2, "korvane_remember",
      {{"content", "The billing service keeps invoices in UTC and converts only for display."}});
  Json pinned = server.call_tool(
      3, "korvane_remember",
      {{"content", "Always copy release notes to qa.owner@example.com before tagging."},
       {"scope", "global"}});
  server.close_stdin();
  ASSERT_EQ(server.finish(), 0) << server.err;

  Json first = Json::parse(stored["content"][0]["text"].get<std::string>());
  ASSERT_EQ(first["status"], "stored") << first.dump();
  Json second = Json::parse(pinned["content"][0]["text"].get<std::string>());
  EXPECT_EQ(second["scope"], "global");
  EXPECT_EQ(second["global_promotion"]["status"], "pinned") << second.dump();
  // The email address in the pinned text is reported as redacted.
  EXPECT_EQ(second["global_promotion"]["pii_redacted"], Json::array({"email"}));

  // Two memories, each with its receipt.
  auto pushes = backend.requests_to("/sync/push");
  // Four pushes for two memories, each with its receipt; each push is checked only by its first
  // item.
  ASSERT_EQ(pushes.size(), 4u) << server.err;
  std::map<std::string, int> kinds;
  for (auto& p : pushes) {
    Json body = Json::parse(p.body);
    // The hash comes from the workspace path the server was given in KORVANE_PROJECT_CWD.
    EXPECT_EQ(body["project_hash"], project_hash_of(workspace.string()));
    EXPECT_EQ(p.header("authorization"), "Bearer tok");
    ++kinds[body["items"][0]["data_type"].get<std::string>()];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"episodic", 2}, {"receipt", 2}}));
}

}  // namespace
}  // namespace korvane
