// korvane-mcp in daemon mode against a loopback fake daemon: the mode is chosen by the
// daemon's proof of its token, each daemon answer shape reaches the agent as the bridge
// promises (failures and refusals as failed calls), the receipt id arrives percent-encoded,
// and the bearer token never reaches a log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/daemon_proof.h"
#include "base/json_writer.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeBackend;
using testing::ServerProcess;

constexpr const char* kToken = "tok-5f1e0c9a7b";

// The fake daemon's answer to the challenge in `line`, proving `token`.
FakeBackend::Answer proof_answer(const std::string& line, const std::string& token) {
  const std::string marker = "/health/challenge?nonce=";
  const size_t at = line.find(marker) + marker.size();
  const std::string nonce = line.substr(at, line.find(' ', at) - at);
  return {200, py_dumps(Json{{"success", true},
                             {"data", {{"proof", daemon_token_proof(token, nonce)}}}})};
}

// The fake daemon: proves kToken; each tool path its scripted answer.
FakeBackend::Answer daemon_answer(const std::string& line) {
  auto has = [&](const char* path) { return line.find(path) != std::string::npos; };
  if (has(" /health/challenge?")) return proof_answer(line, kToken);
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
    const char* text;  // nullptr: any text
    bool failed;
  };
  const std::vector<Case> cases = {
      {"korvane_receipt",
       {{"receipt_id", "r 1&id=x/../status"}, {"limit", 3}},
       "{\n  \"receipts\": [],\n  \"n\": 1\n}",
       false},
      {"korvane_remember",
       {{"content", "x"}},
       R"j({"error": "Daemon refused the token (HTTP 401): Invalid or missing token", "code": null})j",
       true},
      {"korvane_recall",
       {{"query", "q"}},
       R"({"error": "index \"busy\"", "code": "E_BUSY"})",
       true},
      {"korvane_status",
       {{"ignored", true}},
       R"j({"error": "Daemon failed (HTTP 500)", "code": null})j",
       true},
      {"korvane_teleport", Json::object(), R"({"error": "Unknown tool: korvane_teleport"})", true},
      {"korvane_inspect", {{"memory_id", "m"}}, nullptr, true},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Json result = bridge.call_tool(++id, c.tool, c.arguments);
    EXPECT_EQ(result["isError"], c.failed) << result.dump();
    if (c.text) {
      EXPECT_EQ(text_of(result), c.text);
    }
  }
  bridge.close_stdin();
  EXPECT_EQ(bridge.finish(), 0) << bridge.err;

  // Each call is preceded by a fresh challenge; no challenge carries the token.
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::string> headers;
  const auto all = daemon_.requests();
  const auto all_headers = daemon_.header_blocks();
  size_t challenges = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].first.rfind("GET /health/challenge?nonce=", 0) == 0) {
      ++challenges;
      EXPECT_EQ(all_headers[i].find("Authorization"), std::string::npos);
      continue;
    }
    requests.push_back(all[i]);
    headers.push_back(all_headers[i]);
  }
  EXPECT_EQ(challenges, 6u);       // the probe and one per forwarded call
  ASSERT_EQ(requests.size(), 5u);  // five tools (the unknown one sends nothing)
  requests.insert(requests.begin(), {"probe", ""});
  headers.insert(headers.begin(), "");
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

TEST_F(BridgeProcessTest, APortThatDoesNotProveTheTokenIsNotTheDaemon) {
  // Without a token file, or with a token that the process on the port cannot prove (a
  // daemon that stopped and left its files behind, something else on the freed port), the
  // port is not the daemon: the server runs locally and the port sees challenges only.
  for (const char* token : {"", "tok-of-a-stopped-daemon"}) {
    SCOPED_TRACE(token);
    std::filesystem::remove(home() / "daemon_token");
    if (*token) std::ofstream(home() / "daemon_token") << token;
    ServerProcess server(env());
    ASSERT_TRUE(server.initialize()) << server.err;
    Json stored =
        server.call_tool(2, "korvane_remember",
                         {{"content", *token ? "Invoices are kept in UTC and shown in local time."
                                             : "Deploys go out on Tuesdays after the review."}});
    EXPECT_EQ(stored["isError"], false) << stored.dump();
    EXPECT_NE(text_of(stored).find("stored"), std::string::npos) << text_of(stored);
    server.close_stdin();
    EXPECT_EQ(server.finish(), 0) << server.err;
    EXPECT_NE(server.err.find("falling back to local MCP mode"), std::string::npos);
  }
  for (const auto& [line, body] : daemon_.requests()) {
    EXPECT_EQ(line.rfind("GET /health/challenge?nonce=", 0), 0u) << line;
    EXPECT_EQ(body, "");
  }
  for (const std::string& block : daemon_.header_blocks()) {
    EXPECT_EQ(block.find("Authorization"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
