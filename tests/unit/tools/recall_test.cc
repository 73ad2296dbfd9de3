#include "tools/recall.h"

#include <gtest/gtest.h>

#include "crypto/encryption_engine.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/working_memory.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;

class RecallTest : public ::testing::Test {
 protected:
  RecallTest() {
    t_.engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    project_ = &t_.default_project();
  }

  Json recall(const Json& args) {
    ToolResult r = run_sync(t_.io, handle_recall(*t_.engine, *project_, args));
    Json out;
    EXPECT_TRUE(py_loads(r.at(0)["text"].get<std::string>(), out));
    return out;
  }

  std::string store_episode(const std::string& content, std::vector<std::string> tags = {}) {
    EpisodicMemory m("local", "local", content, "current");
    m.topic_tags = std::move(tags);
    return run_sync(t_.io, episodic::store(*project_, m));
  }

  testing::TestEngine t_;
  Project* project_;
};

TEST_F(RecallTest, EmptyProjectAnswersEmptyListsAndOneReceipt) {
  Json r = recall(Json::object());
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(r["working"], Json::array());
  EXPECT_EQ(r["episodic"], Json::array());
  EXPECT_EQ(r["semantic"], Json::array());
  EXPECT_EQ(r["inherited"], Json::array());
  EXPECT_EQ(r["total_results"], 0);
  EXPECT_EQ(r["arbitration"]["conflicts_detected"], 0);
  EXPECT_EQ(r["pmp_cache_hit"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "working", "episodic", "semantic",
                                            "inherited", "total_results", "arbitration",
                                            "receipt_id", "query_duration_ms", "pmp_cache_hit"}));
  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "query");
  EXPECT_TRUE(receipt->arbitration_result.is_null() || receipt->arbitration_result.empty());
}

TEST_F(RecallTest, TiersAccessedIdsAndEntries) {
  WorkingMemory w("local", "local", "postgres pool size is 20", "current");
  w.importance = 0.5;
  std::string wid = wm_store(*t_.engine, "current", w);
  std::string eid = store_episode("postgres pool size was raised", {"database"});

  Json r = recall({{"query", "postgres"}, {"max_results", 5}});
  ASSERT_EQ(r["working"].size(), 1u);
  ASSERT_EQ(r["episodic"].size(), 1u);
  EXPECT_EQ(r["total_results"], 2);
  EXPECT_EQ(r["working"][0]["relevance"], nullptr);
  EXPECT_TRUE(r["episodic"][0]["relevance"].is_number());
  EXPECT_EQ(r["episodic"][0]["content"], "postgres pool size was raised");
  std::string created = r["episodic"][0]["created_at"];
  EXPECT_EQ(created[10], ' ');  // str(datetime): a blank between date and time

  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->memories_accessed, (std::vector<std::string>{wid, eid}));

  Json only_working = recall({{"query", "postgres"}, {"tiers", {"working"}}});
  EXPECT_EQ(only_working["episodic"], Json::array());
  EXPECT_EQ(only_working["working"].size(), 1u);
}

TEST_F(RecallTest, ProjectsAreIsolated) {
  store_episode("the deploy key rotates monthly", {"deploy"});
  Project& other = t_.project("0123456789abcdef");
  ToolResult r = run_sync(t_.io, handle_recall(*t_.engine, other, {{"query", "deploy"},
                                                                   {"tiers", {"episodic"}}}));
  Json out;
  ASSERT_TRUE(py_loads(r[0]["text"].get<std::string>(), out));
  EXPECT_EQ(out["episodic"], Json::array());
}

TEST_F(RecallTest, WrongArgumentTypeFails) {
  EXPECT_THROW(run_sync(t_.io, handle_recall(*t_.engine, *project_, {{"query", 5}})), Error);
}

TEST_F(RecallTest, LowRelevanceMemoryStillFoundByTopicWord) {
  std::string faded = store_episode("rotate the signing certificate before march", {"certificates"});
  project_->db().run("UPDATE episodic_memories SET relevance_score = 0.05 WHERE id = ?", faded);
  Json r = recall({{"query", "certificates renewal"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(r["episodic"].size(), 1u);
  EXPECT_EQ(r["episodic"][0]["id"], faded);
  Json without_topic = recall({{"query", "march"}, {"tiers", {"episodic"}}});
  EXPECT_EQ(without_topic["episodic"], Json::array());  // below the relevance floor
}

}  // namespace
}  // namespace korvane
