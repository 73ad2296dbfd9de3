// korvane-mcp as a process at its edges: lines it must refuse (in both modes), a start-up
// that fails, how promptly it ends (end of input with background work pending, signals), and
// the bridge's trust in the daemon: a daemon that stops mid-session hands the calls to the
// local engine, and whatever takes the freed port receives neither the token nor content.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/daemon_proof.h"
#include "base/json_writer.h"
#include "integration/mcp/mcp_process.h"
#include "support/daemon_harness.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::DaemonHome;
using testing::DaemonProcess;
using testing::FakeBackend;
using testing::ServerProcess;

constexpr const char* kLifecycleToken = "tok-3c8e51a0";

std::string result_text(const Json& result) {
  return result["content"][0]["text"].get<std::string>();
}

// A fake daemon that proves kLifecycleToken and answers every tool with a stored-looking document.
FakeBackend::Answer proving_daemon(const std::string& line) {
  const std::string marker = "/health/challenge?nonce=";
  if (auto at = line.find(marker); at != std::string::npos) {
    at += marker.size();
    const std::string nonce = line.substr(at, line.find(' ', at) - at);
    return {200, py_dumps(Json{{"success", true},
                               {"data", {{"proof", daemon_token_proof(kLifecycleToken, nonce)}}}})};
  }
  return {200, R"({"success": true, "data": {"status": "stored"}})"};
}

std::string call_line(const std::string& id, const std::string& arguments_json) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"korvane_remember","arguments":)" +
         arguments_json + "}}\n";
}

class LineLimitsTest : public ::testing::TestWithParam<bool> {};

// The same lines reach both doors: each is answered with an error, nothing of it reaches
// the tools (or the daemon), and the server goes on serving.
TEST_P(LineLimitsTest, BadLinesAreAnsweredAndServingGoesOn) {
  const bool bridge = GetParam();
  testing::TempDir tmp;
  FakeBackend daemon(proving_daemon);
  std::filesystem::create_directories(tmp.path() / ".korvane");
  std::filesystem::create_directories(tmp.path() / "workspace");
  if (bridge) {
    std::ofstream(tmp.path() / ".korvane" / "daemon_port") << daemon.port();
    std::ofstream(tmp.path() / ".korvane" / "daemon_token") << kLifecycleToken;
  }
  ServerProcess server(testing::server_env(tmp.path()));

  struct Case {
    const char* what;
    std::string line;
    Json id;  // of the answer
    int code;
    const char* message;  // part of the error message
  };
  const size_t depth = 120000;
  std::vector<Case> cases = {
      {"tools/call before initialize", call_line("1", R"({"content":"early"})"), 1, -32600,
       "Server not initialized"},
      {"nesting", call_line("2", std::string(depth, '[') + std::string(depth, ']')), nullptr,
       -32700, "nesting deeper than 1000 levels"},
      {"NUL byte", std::string(R"({"jsonrpc":"2.0","id":3,"method":"ping"})") + '\0' + "x\n",
       nullptr, -32700, "Parse error"},
      {"line over 16 MiB",
       call_line("4", R"({"content":")" + std::string(16 * 1024 * 1024, 'a') + "\"}"), nullptr,
       -32600, "at most 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.send(c.line);
    auto answer = server.wait_for(c.id);
    ASSERT_TRUE(answer) << server.err.substr(0, 4000);
    EXPECT_EQ((*answer)["error"]["code"], c.code) << answer->dump();
    EXPECT_NE((*answer)["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << answer->dump();
  }
  // Still serving: initialize, then a call.
  ASSERT_TRUE(server.initialize()) << server.err;
  Json result = server.call_tool(5, "korvane_remember", {{"content", "Builds run on Fridays."}});
  EXPECT_EQ(result["isError"], false) << result.dump();
  server.close_stdin();
  EXPECT_EQ(server.finish(), 0) << server.err.substr(0, 4000);

  // Only the last call reached the daemon.
  size_t tool_requests = 0;
  for (const auto& [line, body] : daemon.requests()) {
    if (line.find("/tools/") == std::string::npos) continue;
    ++tool_requests;
    EXPECT_EQ(body, R"({"content": "Builds run on Fridays."})");
  }
  EXPECT_EQ(tool_requests, bridge ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(BothDoors, LineLimitsTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return param_info.param ? "Bridge" : "Local";
                         });

TEST(StartupFailureTest, TheClientsInitializeIsAnsweredBeforeExitOne) {
  testing::TempDir tmp;
  // The home directory cannot be made: a file stands where it belongs.
  std::ofstream(tmp.path() / ".korvane") << "not a directory";
  ServerProcess server(testing::server_env(tmp.path()));
  auto answer = server.initialize();
  ASSERT_TRUE(answer) << server.err;
  EXPECT_EQ((*answer)["error"]["code"], -32603);
  EXPECT_NE((*answer)["error"]["message"].get<std::string>().find("korvane-mcp could not start"),
            std::string::npos);
  EXPECT_EQ(server.finish(std::chrono::seconds(30)), 1) << server.err;
}

// A signed-in user whose pushes fail (the backend's port is closed) and automatic backup on:
// end of input still ends the process promptly, and the queued push is dropped with a line.
// Timed: ending promptly instead of after the pushes' retries is the behaviour.
TEST(ShutdownTimingTest, EndOfInputEndsTheProcessWhateverIsPending) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / ".korvane");
  std::filesystem::create_directories(tmp.path() / "workspace");
  std::ofstream(tmp.path() / ".korvane" / "auth.json")
      << R"({"access_token": "tok", "refresh_token": "ref", "user": {"id": "u-7"}})";
  int closed_port = 0;
  {
    FakeBackend gone;
    closed_port = gone.port();
  }
  auto env = testing::server_env(tmp.path());
  env.emplace_back("KORVANE_CLOUD_SYNC_URL", "http://127.0.0.1:" + std::to_string(closed_port));
  env.emplace_back("KORVANE_BACKUP_AUTO", "true");
  env.emplace_back("KORVANE_BACKUP_PATH", (tmp.path() / "backups").string());
  ServerProcess server(env);
  Json stored = server.call_tool(
      2, "korvane_remember", {{"content", "The staging cluster is rebuilt every Monday night."}});
  EXPECT_EQ(Json::parse(result_text(stored))["status"], "stored") << stored.dump();
  server.close_stdin();
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(server.finish(std::chrono::seconds(20)), 0) << server.err;
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(10));
  EXPECT_NE(server.err.find("still queued are dropped"), std::string::npos) << server.err;
}

class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheProcessWhileItsInputIsOpen) {
  testing::TempDir tmp;
  ServerProcess server(testing::server_env(tmp.path()));
  Json stored =
      server.call_tool(2, "korvane_remember", {{"content", "Ports below 1024 need root."}});
  EXPECT_EQ(stored["isError"], false);
  ASSERT_EQ(::kill(server.pid(), GetParam()), 0);
  EXPECT_EQ(server.finish(std::chrono::seconds(10)), 0) << server.err;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, SignalTest, ::testing::Values(SIGTERM, SIGINT));

// The real daemon and korvane-mcp in bridge mode. The daemon dies (leaving its port and token
// files, as after a crash) and a stand-in listens on its port: the stand-in gets challenges
// only, the next remember is stored by the local engine in the bridge's process, and a recall
// finds it there.
TEST(DaemonStopsMidSessionTest, CallsMoveToTheLocalEngineAndTheStandInLearnsNothing) {
  DaemonHome home;
  std::filesystem::create_directories(home.tmp.path() / "workspace");
  auto daemon = std::make_unique<DaemonProcess>(
      home, DaemonProcess::Options{
                .args = {"--port", std::to_string(testing::free_port_window()), "--no-tray"}});
  const int port = daemon->wait_ready(home);
  ASSERT_GT(port, 0) << daemon->stderr_text();
  std::string token;
  std::getline(std::ifstream(home.file("daemon_token")), token);

  ServerProcess bridge(testing::server_env(home.tmp.path()));
  auto init = bridge.initialize();
  ASSERT_TRUE(init) << bridge.err;
  EXPECT_EQ((*init)["result"]["serverInfo"]["name"], "korvane-daemon-bridge");
  Json first = bridge.call_tool(2, "korvane_remember",
                                {{"content", "The daemon stores this one: invoices are in UTC."}});
  EXPECT_EQ(first["isError"], false) << first.dump();
  EXPECT_EQ(Json::parse(result_text(first))["status"], "stored") << result_text(first);

  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit(10);
  ASSERT_TRUE(std::filesystem::exists(home.file("daemon_port")));
  // Something else takes the freed port (binding may take a moment after the kill).
  std::unique_ptr<FakeBackend> stand_in;
  for (int i = 0; i < 100 && !stand_in; ++i) {
    auto candidate = std::make_unique<FakeBackend>(FakeBackend::Responder{}, port);
    if (candidate->port() == port) {
      stand_in = std::move(candidate);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(stand_in) << "port " << port << " stayed taken";

  const std::string secret = "Rotate the signing keys before the audit on the 14th.";
  Json second = bridge.call_tool(3, "korvane_remember", {{"content", secret}});
  EXPECT_EQ(second["isError"], false) << second.dump();
  EXPECT_EQ(Json::parse(result_text(second))["status"], "stored") << result_text(second);
  Json recalled = bridge.call_tool(4, "korvane_recall", {{"query", "signing keys audit"}});
  EXPECT_EQ(recalled["isError"], false) << recalled.dump();
  EXPECT_NE(result_text(recalled).find("signing keys"), std::string::npos) << result_text(recalled);
  bridge.close_stdin();
  EXPECT_EQ(bridge.finish(), 0) << bridge.err;
  EXPECT_NE(bridge.err.find("running tool calls in this process"), std::string::npos) << bridge.err;

  const auto requests = stand_in->requests();
  EXPECT_FALSE(requests.empty());
  for (const auto& [line, body] : requests) {
    EXPECT_EQ(line.rfind("GET /health/challenge?nonce=", 0), 0u) << line;
    EXPECT_EQ(body.find("signing"), std::string::npos);
  }
  for (const std::string& block : stand_in->header_blocks()) {
    EXPECT_EQ(block.find(token), std::string::npos);
    EXPECT_EQ(block.find("Authorization"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane
