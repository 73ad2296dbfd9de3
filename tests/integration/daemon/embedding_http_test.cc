// The sentence-embedding model through the real daemon: a generated model named by
// KORVANE_EMBEDDING_MODEL_PATH is loaded, a remembered memory gets its vector after the
// store answered, and recall finds it by meaning; a broken model directory leaves the
// keyword path working and the status saying so.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/sqlite.h"
#include "support/bert_model.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

// Every call goes to this fixed project hash, so stored_vector can open that project's database
// file directly.
constexpr const char* kProject = "e5e5e5e5e5e5e5e5";

// A null body sends no text and no Content-Type, which the GET calls use. The result is the
// envelope's data member, or null JSON when there is none.
json call(const RunningDaemon& d, const std::string& method, const std::string& path,
          const json& body = nullptr) {
  HeaderList headers{{"Authorization", "Bearer " + d.token}, {"X-Project-Hash", kProject}};
  const std::string text = body.is_null() ? "" : body.dump();
  if (!text.empty()) headers.push_back({"Content-Type", "application/json"});
  HttpResult r = http_request(method, d.port, path, headers, text, true);
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  json env = json::parse(r.body, nullptr, false);
  return env.contains("data") ? env["data"] : json();
}

// Returns the new memory's id, or an empty string when the answer lacks memory_id.
std::string remember(const RunningDaemon& d, const std::string& content) {
  json answer = call(d, "POST", "/tools/remember", {{"content", content}, {"importance", 0.8}});
  EXPECT_EQ(answer.value("status", ""), "stored") << answer.dump();
  return answer.value("memory_id", "");
}

// Asks only the episodic tier and keeps the ids in the order of the answer, so front() is the best
// match.
std::vector<std::string> recalled(const RunningDaemon& d, const std::string& query) {
  json answer = call(d, "POST", "/tools/recall", {{"query", query}, {"tiers", {"episodic"}}});
  std::vector<std::string> ids;
  for (const auto& m : answer["episodic"]) ids.push_back(m.value("id", ""));
  return ids;
}

// The stored vector text of a memory ("null" until it is computed).
std::string stored_vector(const RunningDaemon& d, const std::string& id) {
  // Opens the daemon's project database from this process while the daemon is still running. No
  // row, or an SQL NULL column, gives an empty string.
  auto db = Db::open((d.home.home() / "projects" / kProject / "korvane.db").string(), 5000);
  auto st = db->prepare("SELECT embedding FROM episodic_memories WHERE id = ?");
  st.bind_all(id);
  return st.step() && !st.is_null(0) ? st.text(0) : "";
}

class EmbeddingWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without python3 and numpy no model can be written, so each test is skipped rather than
    // failed.
    if (!numpy_available()) {
      GTEST_SKIP() << "/usr/bin/python3 with numpy is absent: no model can be generated";
    }
    ASSERT_TRUE(write_bert_model(models_.path() / "semantic-mini", "--semantic --seed 5"));
  }
  // The TempDir lives as long as the fixture, so the model files stay in place for the daemon's
  // whole run.
  TempDir models_;
};

TEST_F(EmbeddingWireTest, RecallFindsAMemoryByMeaningOnceItsVectorArrives) {
  RunningDaemon d({},
                  {{"KORVANE_EMBEDDING_MODEL_PATH", (models_.path() / "semantic-mini").string()}});
  ASSERT_TRUE(d.ready()) << d.process->stderr_text();

  const std::string other = remember(d, "The frontend is written in TypeScript with strict mode");
  const std::string id = remember(d, "We use PostgreSQL for storage");
  ASSERT_FALSE(id.empty());
  // The remember answered before the forward pass; the vector follows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string vector;
  while (std::chrono::steady_clock::now() < deadline) {
    vector = stored_vector(d, id);
    if (!vector.empty() && vector != "null") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The stored text must parse as a JSON array of 32 numbers, the dimension that status and config
  // report below.
  ASSERT_EQ(json::parse(vector, nullptr, false).size(), 32u) << vector;

  // "rdbms" shares no word with the memory, only its direction in the model.
  const auto ids = recalled(d, "which RDBMS do we use?");
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), id);
  // The TypeScript memory must be missing from the results entirely, not just ranked lower.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), other), ids.end());

  const json status = call(d, "GET", "/tools/status");
  EXPECT_EQ(status["embedding"]["mode"], "semantic") << status.dump();
  EXPECT_EQ(status["embedding"]["model"], "semantic-mini");
  EXPECT_EQ(status["embedding"]["dimension"], 32);
  const json config = call(d, "GET", "/tools/config");
  EXPECT_EQ(config["current_config"]["embedding_model"], "semantic-mini");
  EXPECT_EQ(config["current_config"]["embedding_dimension"], 32);
  EXPECT_EQ(d.process->stop(SIGTERM), 0);
}

TEST_F(EmbeddingWireTest, ABrokenModelDirectoryLeavesTheKeywordPath) {
  const auto broken = models_.path() / "semantic-mini";
  // Cutting the weights file to 100 bytes makes loading fail while the directory and its other
  // files remain.
  std::filesystem::resize_file(broken / "model.safetensors", 100);
  RunningDaemon d({}, {{"KORVANE_EMBEDDING_MODEL_PATH", broken.string()}});
  ASSERT_TRUE(d.ready()) << d.process->stderr_text();

  const std::string id = remember(d, "We use PostgreSQL for storage");
  // Matching by words only: nothing shares "rdbms".
  EXPECT_EQ(recalled(d, "which RDBMS?"), std::vector<std::string>{});
  EXPECT_EQ(recalled(d, "postgresql storage"), std::vector<std::string>{id});
  const json status = call(d, "GET", "/tools/status");
  EXPECT_EQ(status["embedding"]["mode"], "keyword") << status.dump();
  EXPECT_EQ(status["embedding"]["model"], "keyword");
  // In keyword mode no vector is computed, so the column keeps the text "null".
  EXPECT_EQ(stored_vector(d, id), "null");
  EXPECT_NE(d.home.log_text().find("Embedding model unavailable"), std::string::npos);
  EXPECT_EQ(d.process->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace korvane::testing
