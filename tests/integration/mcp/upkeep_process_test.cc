// korvane-mcp without a daemon maintains its project itself: with automatic backup on and
// the upkeep brought forward (the product waits a minute, then five), a cycle makes a
// backup and writes its marker, and promotes repeated memories to a semantic pattern.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_writer.h"
#include "base/sqlite.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;

// Distinct facts on one subject, so the admission pipeline stores each one.
std::string fact(int i) {
  static const char* parts[] = {"replication slot", "eviction policy", "partition rebalance",
                                "remote state", "retry budget"};
  return std::string("Cluster note ") + std::to_string(i) + ": the platform team changed the " +
         parts[i] + " of the kubernetes cluster after incident " + std::to_string(400 + i) +
         " in the cluster review.";
}

bool has_backup(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().string().ends_with(".korvane.bak")) return true;
  }
  return false;
}

TEST(LocalUpkeepProcessTest, BacksUpWritesItsMarkerAndPromotesRepeatedMemories) {
  testing::TempDir tmp;
  const fs::path workspace = tmp.path() / "workspace";
  fs::create_directories(workspace);
  const std::string hash = project_hash_of(workspace.string());
  const fs::path home = tmp.path() / ".korvane";
  auto env = testing::server_env(tmp.path());
  env.push_back({"KORVANE_BACKUP_AUTO", "true"});
  env.push_back({"KORVANE_BACKUP_PATH", (tmp.path() / "wanted-backups").string()});
  env.push_back({"KORVANE_UPKEEP_DELAY_SECONDS", "0"});
  env.push_back({"KORVANE_UPKEEP_INTERVAL_SECONDS", "1"});
  ServerProcess server(env);

  for (int i = 0; i < 5; ++i) {
    Json result = server.call_tool(10 + i, "korvane_remember",
                                   Json{{"content", fact(i)}, {"topic_tags", {"kubernetes"}}});
    ASSERT_TRUE(result.is_object()) << server.err;
    Json stored = Json::parse(result["content"][0]["text"].get<std::string>());
    ASSERT_EQ(stored.value("status", ""), "stored") << stored.dump();
  }

  const fs::path marker = home / "projects" / hash / "last_backup.txt";
  const fs::path backups = home / "backups" / hash;
  auto done = [&] {
    return fs::exists(marker) && has_backup(backups) &&
           server.err.find("Promotion executed: ") != std::string::npos &&
           server.err.find(" promoted") != std::string::npos;
  };
  const auto deadline = testing::SteadyClock::now() + std::chrono::seconds(60);
  while (!done() && testing::SteadyClock::now() < deadline) {
    server.wait_for(Json("no such answer"), std::chrono::seconds(1));  // reads the logs
  }
  EXPECT_TRUE(fs::exists(marker)) << server.err;
  EXPECT_TRUE(has_backup(backups)) << server.err;
  EXPECT_NE(server.err.find("Auto-backup completed: "), std::string::npos) << server.err;
  EXPECT_NE(server.err.find("Background scheduler started (decay + promotion every 1s)"),
            std::string::npos)
      << server.err;

  server.close_stdin();
  EXPECT_EQ(server.finish(), 0) << server.err;
  auto db = Db::open((home / "projects" / hash / "korvane.db").string(), 5000);
  EXPECT_GE(db->query_int("SELECT COUNT(*) FROM semantic_memories sm JOIN memory_topics mt "
                          "ON mt.memory_id = sm.id WHERE sm.user_id = 'local' "
                          "AND mt.topic_name = 'kubernetes'")
                .value_or(0),
            1);
  // A single backup: the marker holds the next one off for a day.
  int bak = 0;
  for (const auto& entry : fs::directory_iterator(backups)) {
    bak += entry.path().string().ends_with(".korvane.bak") ? 1 : 0;
  }
  EXPECT_EQ(bak, 1);
}

}  // namespace
}  // namespace korvane
