// The sentence-embedding model through the local MCP server (korvane-mcp hosting the
// engine, no daemon): a generated model named by KORVANE_EMBEDDING_MODEL_PATH is loaded, a
// remembered memory gets its vector after the store answered, and recall finds it by
// meaning; a broken model directory leaves the keyword path working and the status saying
// so. The daemon's door has the same test (integration/daemon/embedding_http_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/sqlite.h"
#include "foundation/project_identity.h"
#include "integration/mcp/mcp_process.h"
#include "support/bert_model.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::ServerProcess;

class EmbeddingLocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::numpy_available()) {
      GTEST_SKIP() << "/usr/bin/python3 with numpy is absent: no model can be generated";
    }
    ASSERT_TRUE(testing::write_bert_model(model_dir(), "--semantic --seed 5"));
    fs::create_directories(tmp_.path() / "workspace");
  }

  fs::path model_dir() const { return tmp_.path() / "models" / "semantic-mini"; }

  std::unique_ptr<ServerProcess> start() {
    auto env = testing::server_env(tmp_.path());
    env.push_back({"KORVANE_EMBEDDING_MODEL_PATH", model_dir().string()});
    return std::make_unique<ServerProcess>(env);
  }

  Json tool(ServerProcess& server, const std::string& name, const Json& arguments) {
    Json result = server.call_tool(next_id_++, name, arguments);
    EXPECT_TRUE(result.is_object()) << server.err;
    if (!result.is_object()) return Json();
    return Json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  }

  std::string remember(ServerProcess& server, const std::string& content) {
    Json stored = tool(server, "korvane_remember", {{"content", content}, {"importance", 0.8}});
    EXPECT_EQ(stored.value("status", ""), "stored") << stored.dump();
    return stored.value("memory_id", "");
  }

  std::vector<std::string> recalled(ServerProcess& server, const std::string& query) {
    Json answer = tool(server, "korvane_recall", {{"query", query}, {"tiers", {"episodic"}}});
    std::vector<std::string> ids;
    for (const auto& m : answer["episodic"]) ids.push_back(m.value("id", ""));
    return ids;
  }

  // The stored vector text of a memory ("null" until it is computed).
  std::string stored_vector(const std::string& id) {
    const fs::path db_path = tmp_.path() / ".korvane" / "projects" /
                             project_hash_of((tmp_.path() / "workspace").string()) / "korvane.db";
    auto db = Db::open(db_path.string(), 5000);
    auto st = db->prepare("SELECT embedding FROM episodic_memories WHERE id = ?");
    st.bind_all(id);
    return st.step() && !st.is_null(0) ? st.text(0) : "";
  }

  testing::TempDir tmp_;
  int next_id_ = 10;
};

TEST_F(EmbeddingLocalServerTest, RecallFindsAMemoryByMeaningOnceItsVectorArrives) {
  auto server = start();
  const std::string other =
      remember(*server, "The frontend is written in TypeScript with strict mode");
  const std::string id = remember(*server, "We use PostgreSQL for storage");
  ASSERT_FALSE(id.empty());
  // The remember answered before the forward pass; the vector follows.
  const auto deadline = testing::SteadyClock::now() + std::chrono::seconds(20);
  std::string vector;
  while (testing::SteadyClock::now() < deadline) {
    vector = stored_vector(id);
    if (!vector.empty() && vector != "null") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Json::parse(vector, nullptr, false).size(), 32u) << vector << server->err;

  // "rdbms" shares no word with the memory, only its direction in the model.
  const auto ids = recalled(*server, "which RDBMS do we use?");
  ASSERT_FALSE(ids.empty()) << server->err;
  EXPECT_EQ(ids.front(), id);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), other), ids.end());

  const Json status = tool(*server, "korvane_status", Json::object());
  EXPECT_EQ(status["embedding"]["mode"], "semantic") << status.dump();
  EXPECT_EQ(status["embedding"]["model"], "semantic-mini");
  EXPECT_EQ(status["embedding"]["dimension"], 32);
  server->close_stdin();
  EXPECT_EQ(server->finish(), 0) << server->err;
}

TEST_F(EmbeddingLocalServerTest, ABrokenModelDirectoryLeavesTheKeywordPath) {
  fs::resize_file(model_dir() / "model.safetensors", 100);
  auto server = start();
  const std::string id = remember(*server, "We use PostgreSQL for storage");
  // Matching by words only: nothing shares "rdbms".
  EXPECT_EQ(recalled(*server, "which RDBMS?"), std::vector<std::string>{});
  EXPECT_EQ(recalled(*server, "postgresql storage"), std::vector<std::string>{id});
  const Json status = tool(*server, "korvane_status", Json::object());
  EXPECT_EQ(status["embedding"]["mode"], "keyword") << status.dump();
  EXPECT_EQ(status["embedding"]["model"], "keyword");
  EXPECT_EQ(stored_vector(id), "null");
  server->close_stdin();
  EXPECT_EQ(server->finish(), 0) << server->err;
  EXPECT_NE(server->err.find("Embedding model unavailable"), std::string::npos) << server->err;
}

}  // namespace
}  // namespace korvane
