// The daemon's /agent routes and the cross-agent and inheritance tool routes, on the wire of
// the real daemon. The daemon runs no agent bridge and holds no agent identity: it sees the
// registry's agents but reports itself inactive and queries no one.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/agent_registry.h"
#include "base/clock.h"
#include "base/process_identity.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

TEST(DaemonAgentRoutesTest, AgentRoutesAnswerThroughTheCrossAgentTool) {
  RunningDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.process->stderr_text();
  const DaemonHome& home = daemon.home;
  const int port = daemon.port;
  const std::string master = daemon.token;

  SystemClock clock;
  agents::AgentRegistry registry(home.file(agents::REGISTRY_FILE), clock);
  registry.register_agent("browser-0a0b0c0d", "browser", current_pid(), 4321, "0123456789abcdef",
                          "notes");

  const HeaderList auth{{"Authorization", "Bearer " + master},
                        {"Content-Type", "application/json"}};
  auto data = [&](const std::string& method, const std::string& path, const std::string& body) {
    HttpResult r = http_request(method, port, path, auth, body, true);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    json env = json::parse(r.body, nullptr, false);
    EXPECT_EQ(env.value("success", false), true) << r.body;
    return env["data"];
  };

  json info = data("GET", "/agent/info", "");
  EXPECT_EQ(info["status"], "inactive");
  EXPECT_TRUE(info["this_agent"]["agent_id"].is_null());
  EXPECT_EQ(info["this_agent"]["port"], 0);
  EXPECT_EQ(info["network"]["total_agents"], 1);
  EXPECT_EQ(info["network"]["by_product"],
            (json{{"Browser Extension", json::array({"browser-0a0b0c0d"})}}));

  json peers = data("GET", "/agent/peers", "");
  EXPECT_EQ(peers["this_agent"]["agent_id"], "not registered");
  ASSERT_EQ(peers["peer_count"], 1);
  EXPECT_EQ(peers["peers"][0]["port"], 4321);

  json recall = data("POST", "/agent/recall", R"({"query": "release notes"})");
  EXPECT_EQ(recall["query"], "release notes");
  EXPECT_EQ(recall["peers_queried"], 0);
  EXPECT_EQ(recall["total_memories_found"], 0);
  EXPECT_TRUE(recall["receipt_id"].is_string());
  EXPECT_EQ(data("POST", "/agent/recall", R"({"action": "status"})")["status"], "inactive");
  EXPECT_EQ(data("POST", "/agent/recall", "{}")["error"],
            "Query is required for cross-agent recall.");

  // The same tool through its tool route, and the inheritance tool.
  EXPECT_EQ(data("POST", "/tools/crossagent", R"({"action": "peers"})")["peer_count"], 1);
  json inherit = data("POST", "/tools/inherit", R"({"action": "status"})");
  EXPECT_TRUE(inherit.contains("global_pool")) << inherit.dump();
  EXPECT_EQ(data("POST", "/tools/inherit", R"({"action": "list"})")["count"], 0);

  // Refusals: no token, a body that is not JSON.
  for (const char* path : {"/agent/info", "/agent/peers"}) {
    EXPECT_EQ(http_request("GET", port, path).status, 401) << path;
  }
  EXPECT_EQ(http_request("POST", port, "/agent/recall", {}, "{}", true).status, 401);
  EXPECT_EQ(http_request("POST", port, "/agent/recall", auth, "{not json", true).status, 400);
  EXPECT_EQ(daemon.process->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace korvane::testing
