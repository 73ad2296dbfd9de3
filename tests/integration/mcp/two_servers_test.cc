// Two local servers on one workspace (two editor windows without a daemon) writing at the
// same time: the ledger stays one chain, and each process reads the other's memories.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "crypto/encryption_engine.h"
#include "foundation/engine.h"
#include "integration/mcp/mcp_process.h"
#include "ledger/ledger.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::ServerProcess;

constexpr int kPerServer = 5;

// Distinct facts, so the admission pipeline stores each one.
std::string fact(int server, int i) {
  static const char* subjects[] = {"PostgreSQL replication slot", "Redis eviction policy",
                                   "Kafka partition rebalance", "Terraform remote state",
                                   "gRPC retry budget"};
  static const char* owners[] = {"platform", "payments"};
  return std::string("Deployment note ") + std::to_string(server) + "-" + std::to_string(i) +
         ": the " + owners[server] + " team changed the " + subjects[i] +
         " after incident " + std::to_string(100 * (server + 1) + i) + " in the deployment review.";
}

TEST(TwoLocalServersTest, ConcurrentWritersKeepOneChainAndReadEachOthersMemories) {
  testing::TempDir tmp;
  const std::filesystem::path workspace = tmp.path() / "workspace";
  std::filesystem::create_directories(workspace);
  const auto env = testing::server_env(tmp.path());
  ServerProcess a(env), b(env);
  ServerProcess* servers[] = {&a, &b};
  for (ServerProcess* server : servers) ASSERT_TRUE(server->initialize()) << server->err;

  // Every write of both processes is in flight at once.
  for (int i = 0; i < kPerServer; ++i) {
    for (int s = 0; s < 2; ++s) {
      servers[s]->send(ServerProcess::tool_call_line(100 + i, "korvane_remember",
                                                     Json{{"content", fact(s, i)}}));
    }
  }
  std::set<std::string> ids;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kPerServer; ++i) {
      auto answer = servers[s]->wait_for(100 + i, std::chrono::seconds(120));
      ASSERT_TRUE(answer) << servers[s]->err;
      Json stored = Json::parse((*answer)["result"]["content"][0]["text"].get<std::string>());
      ASSERT_EQ(stored.value("status", ""), "stored") << stored.dump();
      ids.insert(stored["memory_id"].get<std::string>());
    }
  }
  ASSERT_EQ(ids.size(), 2u * kPerServer);

  // Each process recalls every memory, the other's included, as readable text.
  for (int s = 0; s < 2; ++s) {
    Json result = servers[s]->call_tool(
        200, "korvane_recall",
        Json{{"query", "deployment review incident"}, {"max_results", 20}, {"tiers", {"episodic"}}});
    const std::string text = result["content"][0]["text"].get<std::string>();
    for (const std::string& id : ids) {
      EXPECT_NE(text.find(id), std::string::npos) << "server " << s << " misses " << id;
    }
    EXPECT_EQ(text.find(KEY_DESTROYED_PLACEHOLDER), std::string::npos) << text;
    EXPECT_EQ(text.find(DECRYPT_FAILED_PLACEHOLDER), std::string::npos) << text;
  }
  for (ServerProcess* server : servers) {
    server->close_stdin();
    EXPECT_EQ(server->finish(), 0) << server->err;
  }

  // One chain over both processes' receipts: ten stores and two queries.
  boost::asio::io_context io;
  EngineOptions options;
  options.home = tmp.path() / ".korvane";
  options.default_cwd = workspace.string();
  options.settings.project_cwd = workspace.string();
  options.settings.telemetry_enabled = false;
  Engine engine(std::move(options), io.get_executor());
  Json verdict = verify_chain(engine.default_project());
  EXPECT_EQ(verdict["valid"], true) << verdict.dump();
  EXPECT_EQ(verdict["chain_length"], 2 * kPerServer + 2) << verdict.dump();
}

}  // namespace
}  // namespace korvane
