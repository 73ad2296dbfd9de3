// korvane-mcp in daemon mode against a loopback fake daemon: the mode is chosen by /health,
// each daemon answer shape reaches the agent as the bridge promises, the receipt id arrives
// percent-encoded, and the bearer token never reaches a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeBackend;
using testing::ServerProcess;

constexpr const char* kToken = "tok-5f1e0c9a7b";

// The fake daemon: /health answers 200; each tool path its scripted answer.
FakeBackend::Answer daemon_answer(const std::string& line) {
  auto has = [&](const char* path) { return line.find(path) != std::string::npos; };
  if (has(" /health ")) return {200, R"({"status": "ok"})"};
  if (has(" /tools/receipt")) return {200, R"({"success": true, "data": {"receipts": [], "n": 1}})"};
  if (has(" /tools/remember ")) return {401, R"({"detail": "Invalid or missing token"})"};
  if (has(" /tools/recall ")) {
    return {200, R"({"success": false, "error": "index \"busy\"", "code": "E_BUSY"})"};
  }
  if (has(" /tools/inspect ")) return {200, "<html>gateway</html>"};
  if (has(" /tools/status ")) return {500, "Internal Server Error"};
  return {404, R"({"detail": "Not Found"})"};
}

class BridgeProcessTest : public ::testing::Test {
 protected:
  BridgeProcessTest() : daemon_(daemon_answer) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
    std::ofstream(home() / "daemon_port") << daemon_.port() << "\n";
  }
  std::filesystem::path home() const { return tmp_.path() / ".korvane"; }
  std::filesystem::path workspace() const { return tmp_.path() / "workspace"; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", tmp_.path().string()},
            {"KORVANE_PROJECT_CWD", workspace().string()},
            {"KORVANE_BRIDGE_LOG", "DEBUG"},
            {"KORVANE_TELEMETRY_ENABLED", "false"}};
  }
  static std::string text_of(const Json& result) {
    return result["content"][0]["text"].get<std::string>();
  }

  testing::TempDir tmp_;
  FakeBackend daemon_;
};

TEST_F(BridgeProcessTest, DaemonAnswerShapesReachTheAgent) {
  std::ofstream(home() / "daemon_token") << kToken << "\n";
  ServerProcess bridge(env());
  auto init = bridge.request(Json::parse(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"it","version":"1"}}})"));
  ASSERT_TRUE(init) << bridge.err;
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "korvane-daemon-bridge");

  struct Case {
    const char* tool;
    Json arguments;
    const char* text;  // nullptr: a failed call
  };
  const std::vector<Case> cases = {
      {"korvane_receipt", {{"receipt_id", "r 1&id=x/../status"}, {"limit", 3}},
       "{\n  \"receipts\": [],\n  \"n\": 1\n}"},
      {"korvane_remember", {{"content", "x"}}, R"({"error": "Unknown daemon error", "code": null})"},
      {"korvane_recall", {{"query", "q"}}, R"({"error": "index \"busy\"", "code": "E_BUSY"})"},
      {"korvane_status", {{"ignored", true}}, R"({"error": "HTTP 500", "code": null})"},
      {"korvane_forget", Json::object(), R"({"error": "Unknown tool: korvane_forget"})"},
      {"korvane_inspect", {{"memory_id", "m"}}, nullptr},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Json result = bridge.call_tool(++id, c.tool, c.arguments);
    if (c.text) {
      EXPECT_EQ(result["isError"], false);
      EXPECT_EQ(text_of(result), c.text);
    } else {
      EXPECT_EQ(result["isError"], true) << result.dump();
    }
  }
  bridge.close_stdin();
  EXPECT_EQ(bridge.finish(), 0) << bridge.err;

  auto requests = daemon_.requests();
  auto headers = daemon_.header_blocks();
  ASSERT_EQ(requests.size(), 6u);  // the probe and five tools (the unknown one sends nothing)
  EXPECT_EQ(requests[0].first, "GET /health HTTP/1.1");
  EXPECT_EQ(headers[0].find("Authorization"), std::string::npos);  // no token on the probe
  EXPECT_EQ(requests[1].first,
            "GET /tools/receipt?id=r%201%26id%3Dx%2F..%2Fstatus&limit=3 HTTP/1.1");
  EXPECT_EQ(requests[1].second, "");
  EXPECT_EQ(requests[2].first, "POST /tools/remember HTTP/1.1");
  EXPECT_EQ(requests[2].second, R"({"content": "x"})");
  EXPECT_EQ(requests[4].first, "GET /tools/status HTTP/1.1");
  EXPECT_EQ(requests[4].second, "");
  const std::string hash = project_hash_of(workspace().string());
  for (size_t i = 1; i < headers.size(); ++i) {
    EXPECT_NE(headers[i].find(std::string("Authorization: Bearer ") + kToken), std::string::npos);
    EXPECT_NE(headers[i].find("X-Client-Type: vscode"), std::string::npos);
    EXPECT_NE(headers[i].find("X-Workspace-Path: " + workspace().string()), std::string::npos);
    EXPECT_NE(headers[i].find("X-Project-Hash: " + hash), std::string::npos);
  }

  // Standard output held protocol messages only; no log line holds the token.
  bridge.answers();
  EXPECT_NE(bridge.err.find("Running in DAEMON mode"), std::string::npos) << bridge.err;
  EXPECT_EQ(bridge.err.find(kToken), std::string::npos);
  std::ifstream log_file(home() / "logs" / "korvane-mcp.log");
  std::string log_text((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log_text.find("Running in DAEMON mode"), std::string::npos);
  EXPECT_EQ(log_text.find(kToken), std::string::npos);
}

TEST_F(BridgeProcessTest, WithoutATokenFileEveryCallAnswersUnreachable) {
  ServerProcess bridge(env());
  Json result = bridge.call_tool(1, "korvane_recall", Json{{"query", "q"}});
  EXPECT_EQ(text_of(result),
            R"({"error": "Daemon unreachable", "hint": "KORVANE Daemon is not running. )"
            R"(Tools will fall back to local mode."})");
  bridge.close_stdin();
  EXPECT_EQ(bridge.finish(), 0) << bridge.err;
  EXPECT_EQ(daemon_.requests().size(), 1u);  // the probe only
}

}  // namespace
}  // namespace korvane
