/*
 * Tests for the korvane_recall tool, each run against a fresh fixture project: the shape and key
 * order of its answer, tier selection, isolation between projects, how faded or decayed episodic
 * memories are still reached by their words, the prime cache and its counters, the global pool's
 * inherited entries, the refusal of non-object bodies, and the marks a correction leaves on what
 * it supersedes. The fixture's recall goes through the schema-checked call path, while
 * call_handler and handle_recall reach the handler directly for inputs that path would refuse.
 * Memories are seeded through store_episode or wm_store, and direct SQL on episodic_memories
 * forces relevance and decay values the store would not set.
 */
#include "tools/recall.h"

#include <gtest/gtest.h>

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
#include "support/tool_test.h"
#include "tools/remember.h"

namespace korvane {
namespace {

using testing::run_sync;

class RecallTest : public testing::ToolTest {
 protected:
  // Goes through the tool's call path, so schema checks apply; tests that need an argument the
  // schema refuses call the handler instead.
  Json recall(const Json& args) { return call("korvane_recall", args); }

  // Stores an episodic memory straight into the fixture's project, skipping the remember pipeline,
  // and returns its new id. The tags matter because several tests find a memory through a topic
  // word rather than its text.
  std::string store_episode(const std::string& content, std::vector<std::string> tags = {}) {
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "current");
    m.topic_tags = std::move(tags);
    return run_sync(te_.io, episodic::store(*project_, m));
  }
};

TEST_F(RecallTest, EmptyProjectAnswersEmptyListsAndOneReceipt) {
  // Without a query (which the call path refuses), the handler answers an empty one.
  Json r = call_handler(handle_recall, Json::object());
  // The missing query is echoed back as an empty string, not null.
  EXPECT_EQ(r["query"], "");
  EXPECT_EQ(r["working"], Json::array());
  EXPECT_EQ(r["episodic"], Json::array());
  EXPECT_EQ(r["semantic"], Json::array());
  EXPECT_EQ(r["inherited"], Json::array());
  EXPECT_EQ(r["total_results"], 0);
  EXPECT_EQ(r["arbitration"]["conflicts_detected"], 0);
  EXPECT_EQ(r["pmp_cache_hit"], false);
  // The comparison of vectors checks the order of the keys, not just which keys are present.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "working", "episodic", "semantic",
                                            "inherited", "total_results", "arbitration",
                                            "receipt_id", "query_duration_ms", "pmp_cache_hit"}));
  // A receipt of type "query" is written even when no tier returns anything.
  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "query");
  // With nothing found, no arbitration was recorded, so the field may be null or an empty object.
  EXPECT_TRUE(receipt->arbitration_result.is_null() || receipt->arbitration_result.empty());
}

TEST_F(RecallTest, TiersAccessedIdsAndEntries) {
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "postgres pool size is 20", "current");
  w.importance = 0.5;
  // The working memory is stored for the "current" session.
  std::string wid = wm_store(*project_, "current", w);
  std::string eid = store_episode("postgres pool size was raised", {"database"});

  // max_results of 5 leaves room for both hits, one from each tier.
  Json r = recall({{"query", "postgres"}, {"max_results", 5}});
  ASSERT_EQ(r["working"].size(), 1u);
  ASSERT_EQ(r["episodic"].size(), 1u);
  EXPECT_EQ(r["total_results"], 2);
  // Working entries carry a null relevance, while episodic entries carry a number.
  EXPECT_EQ(r["working"][0]["relevance"], nullptr);
  EXPECT_TRUE(r["episodic"][0]["relevance"].is_number());
  EXPECT_EQ(r["episodic"][0]["content"], "postgres pool size was raised");
  std::string created = r["episodic"][0]["created_at"];
  // Index 10 is the character right after the ten-character YYYY-MM-DD date, which is a space here
  // rather than an ISO 'T'.
  EXPECT_EQ(created[10], ' ');  // str(datetime): a blank between date and time

  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  // Accessed ids are listed with the working tier first, then the episodic tier.
  EXPECT_EQ(receipt->memories_accessed, (std::vector<std::string>{wid, eid}));

  // Restricting tiers leaves the lists of the other tiers empty rather than dropping their keys.
  Json only_working = recall({{"query", "postgres"}, {"tiers", {"working"}}});
  EXPECT_EQ(only_working["episodic"], Json::array());
  EXPECT_EQ(only_working["working"].size(), 1u);
}

TEST_F(RecallTest, ProjectsAreIsolated) {
  store_episode("the deploy key rotates monthly", {"deploy"});
  // A second project gets a distinct id; its storage is separate from project_.
  Project& other = te_.project("0123456789abcdef");
  Json out = call(other, "korvane_recall", {{"query", "deploy"}, {"tiers", {"episodic"}}});
  EXPECT_EQ(out["episodic"], Json::array());
}

// The loop runs one real query and one empty query; neither may surface another project's working
// memory.
TEST_F(RecallTest, WorkingTierIsPerProject) {
  WorkingMemory w(testing::fresh_stamp(), "local", "local", "the deploy key rotates monthly",
                  "current");
  const std::string id = wm_store(*project_, "current", w);
  Project& other = te_.project("0123456789abcdef");
  for (const char* query : {"deploy key", ""}) {
    // The handler itself: the call path refuses the empty query.
    Json out = call_handler(handle_recall, other, {{"query", query}, {"tiers", {"working"}}});
    EXPECT_EQ(out["working"], Json::array()) << query;
  }
  // The owning project still finds the memory, which proves the empty results above come from
  // isolation and not from a failed store.
  Json mine = recall({{"query", "deploy key"}, {"tiers", {"working"}}});
  ASSERT_EQ(mine["working"].size(), 1u);
  EXPECT_EQ(mine["working"][0]["id"], id);
}

TEST_F(RecallTest, WrongArgumentTypeFails) {
  // A query of the wrong JSON type throws an Error instead of returning an error object.
  EXPECT_THROW(run_sync(te_.io, handle_recall(*te_.engine, *project_, {{"query", 5}})), Error);
}

TEST_F(RecallTest, TierTextOfNoTierIsRefused) {
  // The schema check's words, for a caller that bypasses it.
  EXPECT_EQ(recall({{"query", "q"}, {"tiers", {"episodic", "inherited"}}}),
            Json({{"error", "Each item of 'tiers' must be one of: working, episodic, semantic"}}));
}

TEST_F(RecallTest, LowRelevanceMemoryStillFoundByTopicWord) {
  std::string faded = store_episode("rotate the signing certificate before march", {"certificates"});
  // The score is forced below what a normal store gives, to show a topic-tag match ignores
  // relevance.
  project_->db().run("UPDATE episodic_memories SET relevance_score = 0.05 WHERE id = ?", faded);
  // "certificates" matches the memory's tag; "renewal" matches nothing.
  Json r = recall({{"query", "certificates renewal"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(r["episodic"].size(), 1u);
  EXPECT_EQ(r["episodic"][0]["id"], faded);
  // A word of its text reaches it through the keyword index over the whole history, which,
  // like a topic hit, has no relevance floor.
  Json by_word = recall({{"query", "march"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(by_word["episodic"].size(), 1u);
  EXPECT_EQ(by_word["episodic"][0]["id"], faded);
}

// Decay drops a memory from the lists no question asks for (priming, clusters, the newest
// window), not from a question that names it: a decision stored months ago is still the
// answer, ranked below a live memory that matches as well.
TEST_F(RecallTest, ADecayedMemoryIsStillFoundByItsWords) {
  const std::string old = store_episode("the billing exporter writes its snapshots to bucket "
                                        "amber-7",
                                        {"billing"});
  project_->db().run(
      "UPDATE episodic_memories SET relevance_score = 0.001, is_decayed = 1 WHERE id = ?", old);
  Json r = recall({{"query", "where does the billing exporter write snapshots?"},
                   {"tiers", {"episodic"}}});
  ASSERT_EQ(r["episodic"].size(), 1u) << r.dump();
  EXPECT_EQ(r["episodic"][0]["id"], old);

  // This live copy differs from the decayed one only in its last token, so both match the question
  // equally by words.
  const std::string live = store_episode("the billing exporter writes its snapshots to bucket "
                                         "amber-8",
                                         {"billing"});
  Json both = recall({{"query", "where does the billing exporter write snapshots?"},
                      {"tiers", {"episodic"}}});
  ASSERT_EQ(both["episodic"].size(), 2u) << both.dump();
  // With equal word matches, the live memory ranks first and the decayed one reports a lower
  // similarity.
  EXPECT_EQ(both["episodic"][0]["id"], live);
  EXPECT_EQ(both["episodic"][1]["id"], old);
  EXPECT_LT(both["episodic"][1]["similarity"].get<double>(),
            both["episodic"][0]["similarity"].get<double>());
  // The newest-first window of a query without content words keeps live memories only.
  Json plain = recall({{"query", "the"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(plain["episodic"].size(), 1u);
  EXPECT_EQ(plain["episodic"][0]["id"], live);
}

// --- The prime cache, the global pool and the counters around a recall ---------------------

TEST_F(RecallTest, PrimeServesRecallUntilARememberChangesTheProject) {
  std::string pool = store_episode("postgres pool size was raised", {"database"});
  store_episode("deploys happen on fridays", {"deploy"});
  // Priming snapshots the project's current memories for user "local"; this recall must find that
  // snapshot to count as a cache hit.
  ASSERT_TRUE(run_sync(te_.io, priming::prime_for_user(*project_, "local")).primed);
  // The metrics object is held by reference and read after each call; the exact counts assume it
  // starts at zero in this fixture.
  admission::IMAMetrics& metrics = admission::get_metrics(*te_.engine);

  Json warm = recall({{"query", "postgres pool"}});
  EXPECT_EQ(warm["pmp_cache_hit"], true);
  ASSERT_EQ(warm["episodic"].size(), 1u);
  EXPECT_EQ(warm["episodic"][0]["id"], pool);
  // No model: the match of its words, a score between 0 and 1.
  EXPECT_GT(warm["episodic"][0]["similarity"].get<double>(), 0.0);
  EXPECT_LE(warm["episodic"][0]["similarity"].get<double>(), 1.0);
  EXPECT_EQ(metrics.pmp_cache_hits, 1);
  EXPECT_EQ(metrics.recalls_hit, 1);
  // Worked number: two memories were primed and one (the pool memory) answered, so 1 / 2 = 0.5.
  EXPECT_EQ(priming::get_prime_utilization(*te_.engine), 0.5);  // one of two primed used

  Json stored_answer =
      call("korvane_remember", {{"content", "postgres replica added for the reporting queries"}});
  ASSERT_EQ(stored_answer["status"], "stored") << stored_answer.dump();
  // Storing a memory through remember invalidates the prime for this project and user.
  EXPECT_FALSE(priming::check_if_primed(*project_, "local"));

  Json after = recall({{"query", "postgres pool replica"}});
  // The invalidated prime now makes this recall a miss, yet the fresh memory is still returned
  // from storage.
  EXPECT_EQ(after["pmp_cache_hit"], false);
  std::vector<Json> found_ids;
  for (const auto& m : after["episodic"]) found_ids.push_back(m["id"]);
  EXPECT_NE(std::find(found_ids.begin(), found_ids.end(), stored_answer["memory_id"]),
            found_ids.end())
      << after.dump();
  EXPECT_EQ(metrics.pmp_cache_misses, 1);
}

// Shows that the query's own ranking and the prime-hit test use different word rules.
TEST_F(RecallTest, PrimeFilterKeepsQueryWordsLongerThanTwoCharacters) {
  std::string schema = store_episode("the Schema migration ran twice", {"database"});
  store_episode("db is slow on mondays", {"database"});
  ASSERT_TRUE(run_sync(te_.io, priming::prime_for_user(*project_, "local")).primed);
  // The query's own ranking finds what matches each word ("db" included); the primed
  // context counts as used only where a primed memory matched by its own rule, words of
  // three or more characters.
  struct Case {
    const char* query;
    bool hit;
    size_t episodic;
  } cases[] = {
      {"db schema", true, 2},
      // "db" is also the short form of the other memory's "database" tag.
      {"db", false, 2},
  };
  for (const auto& c : cases) {
    Json r = recall({{"query", c.query}, {"tiers", {"episodic"}}});
    EXPECT_EQ(r["pmp_cache_hit"], c.hit) << c.query;
    ASSERT_EQ(r["episodic"].size(), c.episodic) << c.query << r.dump();
  }
  // The stored text has "Schema" capitalised, so this match ignores case.
  Json schema_only = recall({{"query", "schema"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(schema_only["episodic"].size(), 1u);
  EXPECT_EQ(schema_only["episodic"][0]["id"], schema);
  // Only the working tier: the primed lists play no part.
  Json working_only = recall({{"query", "schema"}, {"tiers", {"working"}}});
  // With only the working tier asked for, the primed episodic lists are never consulted, so no
  // cache hit is reported.
  EXPECT_EQ(working_only["pmp_cache_hit"], false);
  EXPECT_EQ(working_only["episodic"], Json::array());
}

TEST_F(RecallTest, GlobalPoolSupplementsFromOtherProjectsOnly) {
  // The global database must exist before pin_episodic_to_global can write to it.
  init_global_database(*te_.engine);
  Project& other = te_.project("0123456789abcdef");
  EpisodicMemory m(testing::fresh_stamp(), "local", "local",
                   "terraform state lives in the shared bucket", "current");
  std::string id = run_sync(te_.io, episodic::store(other, m));
  // The memory is pinned from the other project, so it reaches project_ only through the global
  // pool.
  Json pinned = pin_episodic_to_global(other, id, std::nullopt,
                                       "terraform state lives in the shared bucket");
  ASSERT_EQ(pinned["status"], "pinned") << pinned.dump();

  Json here = recall({{"query", "terraform state bucket"}});
  ASSERT_EQ(here["inherited"].size(), 1u) << here.dump();
  // The inherited entry counts toward total_results and is listed in the receipt's accessed ids.
  EXPECT_EQ(here["total_results"], 1);
  auto receipt = get_receipt(*project_, here["receipt_id"].get<std::string>());
  EXPECT_EQ(receipt->memories_accessed,
            std::vector<std::string>{here["inherited"][0]["id"].get<std::string>()});
  // Inherited entries are no recall hit.
  EXPECT_EQ(admission::get_metrics(*te_.engine).recalls_miss, 1);

  // Choosing only the episodic tier drops the inherited list.
  EXPECT_EQ(recall({{"query", "terraform state bucket"}, {"tiers", {"episodic"}}})["inherited"],
            Json::array());
  // Asked with the semantic tier, the pinning project does not get its own pinned memory back as
  // inherited.
  Json own_json =
      call(other, "korvane_recall", {{"query", "terraform state bucket"}, {"tiers", {"semantic"}}});
  EXPECT_EQ(own_json["inherited"], Json::array());
}

TEST_F(RecallTest, NonObjectBodyReinforcesNothing) {
  std::string id = store_episode("the release branch is cut on fridays", {"release"});
  const Json bodies[] = {Json::array({1}), Json("release"), Json(42), Json(true), Json(nullptr)};
  // Each body is a valid JSON value but not an object, and each must throw.
  for (const Json& body : bodies) {
    EXPECT_THROW(run_sync(te_.io, handle_recall(*te_.engine, *project_, body)), Error)
        << body.dump();
  }
  // The refusal comes before any access is recorded: the access count stays 0 and no query receipt
  // is written.
  EXPECT_EQ(
      *project_->db().query_int("SELECT access_count FROM episodic_memories WHERE id = ?", id), 0);
  EXPECT_EQ(*project_->db().query_int("SELECT COUNT(*) FROM decision_receipts "
                                      "WHERE receipt_type = 'query'"),
            0);
}

// --- What an answer holds ------------------------------------------------------------------

TEST_F(RecallTest, OnlyMemoriesSharingAWordAnswerAndEachCarriesItsMatch) {
  // Only this memory shares content words ("postgres", "pool") with the question below.
  const std::string pool = store_episode("the postgres connection pool holds 20 connections",
                                         {"database"});
  store_episode("frontend state lives in react query", {"frontend"});
  store_episode("deploys happen on fridays after the standup", {"deploy"});
  Json r = recall({{"query", "how big is the postgres pool?"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(r["episodic"].size(), 1u) << r.dump();
  EXPECT_EQ(r["episodic"][0]["id"], pool);
  const double best = r["episodic"][0]["similarity"].get<double>();
  // Two shared content words put the score above 0.5.
  EXPECT_GT(best, 0.5);
  EXPECT_LE(best, 1.0);
  // A weaker match scores lower.
  Json weak = recall({{"query", "postgres replication lag alerts"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(weak["episodic"].size(), 1u);
  EXPECT_LT(weak["episodic"][0]["similarity"].get<double>(), best);
  // Nothing of the project matches: nothing answers.
  Json none = recall({{"query", "kubernetes helm charts"}, {"tiers", {"episodic"}}});
  EXPECT_EQ(none["episodic"], Json::array());
  EXPECT_EQ(none["total_results"], 0);
  // A query without content words keeps the newest memories.
  Json plain = recall({{"query", "the"}, {"tiers", {"episodic"}}});
  // All three memories are returned by the newest-first window.
  EXPECT_EQ(plain["episodic"].size(), 3u);
}

TEST_F(RecallTest, ACorrectionSupersedesWhatItCorrects) {
  const std::string old_id = store_episode("money amounts are stored as float in orders",
                                           {"money"});
  store_episode("the invoices are rendered to pdf by a worker", {"invoices"});
  auto remember = [&](const Json& args) { return call("korvane_remember", args); };
  // The "Correction:" cue together with the shared "money" tag makes this store supersede old_id.
  Json fix = remember({{"content",
                        "Correction: money amounts are stored as integer cents, never float"},
                       {"topic_tags", {"money"}}});
  ASSERT_EQ(fix["status"], "stored") << fix.dump();
  EXPECT_EQ(fix["supersedes"], old_id);
  const std::string new_id = fix["memory_id"];

  Json r = recall({{"query", "how are money amounts stored?"}, {"tiers", {"episodic"}}});
  ASSERT_EQ(r["episodic"].size(), 2u) << r.dump();
  // The correction ranks ahead of the memory it replaced; only the replaced one carries the
  // superseded flags.
  EXPECT_EQ(r["episodic"][0]["id"], new_id);
  EXPECT_EQ(r["episodic"][1]["id"], old_id);
  EXPECT_EQ(r["episodic"][1]["superseded"], true);
  EXPECT_EQ(r["episodic"][1]["superseded_by"], new_id);
  EXPECT_FALSE(r["episodic"][0].contains("superseded"));
  // The superseded pair is reported as one detected conflict.
  EXPECT_EQ(r["arbitration"]["conflicts_detected"], 1);
  EXPECT_EQ(r["arbitration"]["resolution_strategy"], "temporal_analysis");

  // Without a cue, a new memory on the subject supersedes nothing; an explicit id does.
  Json plain = remember({{"content", "money amounts are shown with two decimals in the ui"},
                         {"topic_tags", {"money"}}});
  EXPECT_FALSE(plain.contains("supersedes")) << plain.dump();
  // An explicit supersedes id links memories even without a shared tag or correction cue.
  Json named = remember({{"content", "invoices are rendered by the billing service now"},
                         {"supersedes", r["episodic"][1]["id"]}});
  EXPECT_EQ(named["supersedes"], old_id);
  Json unknown = remember({{"content", "something else entirely"}, {"supersedes", "nope"}});
  // An unknown id is answered with an error object naming it, not by throwing.
  EXPECT_EQ(unknown["error"], "Memory 'nope' not found (supersedes).");
  // The store receipt names the memory it superseded.
  auto st = project_->db().prepare(
      "SELECT COUNT(*) FROM memory_relationships WHERE relationship_type = 'SUPERSEDED_BY' "
      "AND source_id = ?");
  st.bind_all(old_id);
  ASSERT_TRUE(st.step());
  // Worked count: one link from the correction plus one from the explicit id gives 2; the plain
  // store and the refused one add none.
  EXPECT_EQ(st.integer(0), 2);
}

}  // namespace
}  // namespace korvane
