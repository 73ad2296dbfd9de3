#include "tools/recall.h"

#include <gtest/gtest.h>

#include <chrono>

#include "admission/ima_metrics.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "inheritance/global_pool.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"
#include "support/fake_embedder.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/remember.h"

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
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "current");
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
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "postgres pool size is 20", "current");
  w.importance = 0.5;
  std::string wid = wm_store(*project_, "current", w);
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

TEST_F(RecallTest, WorkingTierIsPerProject) {
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "the deploy key rotates monthly",
                  "current");
  const std::string id = wm_store(*project_, "current", w);
  Project& other = t_.project("0123456789abcdef");
  for (const char* query : {"deploy key", ""}) {
    ToolResult r = run_sync(
        t_.io, handle_recall(*t_.engine, other, {{"query", query}, {"tiers", {"working"}}}));
    Json out;
    ASSERT_TRUE(py_loads(r[0]["text"].get<std::string>(), out));
    EXPECT_EQ(out["working"], Json::array()) << query;
  }
  Json mine = recall({{"query", "deploy key"}, {"tiers", {"working"}}});
  ASSERT_EQ(mine["working"].size(), 1u);
  EXPECT_EQ(mine["working"][0]["id"], id);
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
  // A word of its text reaches it through the keyword index over the whole history, which,
  // like a topic hit, has no relevance floor.
  Json by_word = recall({{"query", "march"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(by_word["episodic"].size(), 1u);
  EXPECT_EQ(by_word["episodic"][0]["id"], faded);
}

// --- The prime cache, the global pool and the counters around a recall ---------------------

// Runs the engine loop until `done` holds (background work such as automatic priming).
template <class Pred>
bool drain_until(boost::asio::io_context& io, Pred done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(RecallTest, PrimeServesRecallUntilARememberChangesTheProject) {
  std::string pool = store_episode("postgres pool size was raised", {"database"});
  store_episode("deploys happen on fridays", {"deploy"});
  ASSERT_TRUE(run_sync(t_.io, priming::prime_for_user(*project_, "local")).primed);
  admission::IMAMetrics& metrics = admission::get_metrics(*t_.engine);

  Json warm = recall({{"query", "postgres pool"}});
  EXPECT_EQ(warm["pmp_cache_hit"], true);
  ASSERT_EQ(warm["episodic"].size(), 1u);
  EXPECT_EQ(warm["episodic"][0]["id"], pool);
  EXPECT_EQ(warm["episodic"][0]["similarity"], nullptr);  // no model: keyword match
  EXPECT_EQ(metrics.pmp_cache_hits, 1);
  EXPECT_EQ(metrics.recalls_hit, 1);
  EXPECT_EQ(priming::get_prime_utilization(*t_.engine), 0.5);  // one of two primed used

  ToolResult stored = run_sync(
      t_.io, handle_remember(*t_.engine, *project_,
                             {{"content", "postgres replica added for the reporting queries"}}));
  Json stored_answer = Json::parse(stored.at(0)["text"].get<std::string>());
  ASSERT_EQ(stored_answer["status"], "stored") << stored_answer.dump();
  EXPECT_FALSE(priming::check_if_primed(*project_, "local"));

  Json after = recall({{"query", "postgres pool replica"}});
  EXPECT_EQ(after["pmp_cache_hit"], false);
  std::vector<Json> found_ids;
  for (const auto& m : after["episodic"]) found_ids.push_back(m["id"]);
  EXPECT_NE(std::find(found_ids.begin(), found_ids.end(), stored_answer["memory_id"]),
            found_ids.end())
      << after.dump();
  EXPECT_EQ(metrics.pmp_cache_misses, 1);
}

TEST_F(RecallTest, PrimeFilterKeepsQueryWordsLongerThanTwoCharacters) {
  std::string schema = store_episode("the Schema migration ran twice", {"database"});
  store_episode("db is slow on mondays", {"database"});
  ASSERT_TRUE(run_sync(t_.io, priming::prime_for_user(*project_, "local")).primed);
  struct Case {
    const char* query;
    bool hit;
    size_t episodic;
  } cases[] = {
      {"db schema", true, 1},  // "db" is too short to count
      {"db", false, 0},        // nothing kept and no semantic memory: a miss
  };
  for (const auto& c : cases) {
    Json r = recall({{"query", c.query}, {"tiers", {"episodic"}}});
    EXPECT_EQ(r["pmp_cache_hit"], c.hit) << c.query;
    if (c.hit) {
      ASSERT_EQ(r["episodic"].size(), c.episodic) << c.query;
      EXPECT_EQ(r["episodic"][0]["id"], schema);
    }
  }
  // Only the working tier: a hit still leaves the cached lists out.
  Json working_only = recall({{"query", "schema"}, {"tiers", {"working"}}});
  EXPECT_EQ(working_only["pmp_cache_hit"], true);
  EXPECT_EQ(working_only["episodic"], Json::array());
}

TEST(RecallPrimingSwitchTest, MissesPrimeInTheBackgroundOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    Settings settings = testing::test_settings();
    settings.pmp_enabled = enabled;
    testing::TestEngine t(settings);
    t.engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    t.engine->set_service<Embedder>(std::make_unique<testing::FakeEmbedder>());
    Project& project = t.default_project();
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", "kafka topics are compacted weekly",
                     "current");
    run_sync(t.io, episodic::store(project, m));

    ToolResult r = run_sync(t.io, handle_recall(*t.engine, project, {{"query", "kafka topics"}}));
    Json out;
    ASSERT_TRUE(py_loads(r[0]["text"].get<std::string>(), out));
    EXPECT_EQ(out["pmp_cache_hit"], false);
    EXPECT_EQ(admission::get_metrics(*t.engine).pmp_cache_misses, 1);
    bool primed = drain_until(
        t.io, [&] { return priming::check_if_primed(project, "local"); },
        enabled ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(500));
    EXPECT_EQ(primed, enabled);
    if (enabled) {
      EXPECT_EQ(priming::get_primed_context(project, "local")->trigger, "auto_recall");
    }
  }
}

TEST_F(RecallTest, GlobalPoolSupplementsFromOtherProjectsOnly) {
  init_global_database(*t_.engine);
  Project& other = t_.project("0123456789abcdef");
  EpisodicMemory m(testing::fresh_stamp(), "local", "local",
                   "terraform state lives in the shared bucket", "current");
  std::string id = run_sync(t_.io, episodic::store(other, m));
  Json pinned = pin_episodic_to_global(other, id, std::nullopt,
                                       "terraform state lives in the shared bucket");
  ASSERT_EQ(pinned["status"], "pinned") << pinned.dump();

  Json here = recall({{"query", "terraform state bucket"}});
  ASSERT_EQ(here["inherited"].size(), 1u) << here.dump();
  EXPECT_EQ(here["total_results"], 1);
  auto receipt = get_receipt(*project_, here["receipt_id"].get<std::string>());
  EXPECT_EQ(receipt->memories_accessed,
            std::vector<std::string>{here["inherited"][0]["id"].get<std::string>()});
  // Inherited entries are no recall hit.
  EXPECT_EQ(admission::get_metrics(*t_.engine).recalls_miss, 1);

  EXPECT_EQ(recall({{"query", "terraform state bucket"}, {"tiers", {"episodic"}}})["inherited"],
            Json::array());
  ToolResult own = run_sync(t_.io, handle_recall(*t_.engine, other,
                                                 {{"query", "terraform state bucket"},
                                                  {"tiers", {"semantic"}}}));
  Json own_json;
  ASSERT_TRUE(py_loads(own[0]["text"].get<std::string>(), own_json));
  EXPECT_EQ(own_json["inherited"], Json::array());
}

TEST_F(RecallTest, NonObjectBodyReinforcesNothing) {
  std::string id = store_episode("the release branch is cut on fridays", {"release"});
  const Json bodies[] = {Json::array({1}), Json("release"), Json(42), Json(true), Json(nullptr)};
  for (const Json& body : bodies) {
    EXPECT_THROW(run_sync(t_.io, handle_recall(*t_.engine, *project_, body)), Error) << body.dump();
  }
  EXPECT_EQ(
      *project_->db().query_int("SELECT access_count FROM episodic_memories WHERE id = ?", id), 0);
  EXPECT_EQ(*project_->db().query_int("SELECT COUNT(*) FROM decision_receipts "
                                      "WHERE receipt_type = 'query'"),
            0);
}

}  // namespace
}  // namespace korvane
