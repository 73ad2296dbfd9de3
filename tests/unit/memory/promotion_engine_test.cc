/*
 * Tests promotion of episodic memories into semantic patterns. `strip_pii` replaces personal data
 * and credentials in a fixed pattern order, and `extract_pattern` builds the description text from
 * the stripped contents. With a fake clock and test engine, topics become candidates only once
 * they have five live memories of the user. A run writes one semantic row with PROMOTED_TO edges,
 * a topic link and a promotion_triggered event. A stepwise scan must find what one scan finds, and
 * the global-pool hand-off is gated, contained when it throws and skipped without inheritance.
 */
#include "memory/promotion_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/master_keys.h"
#include "foundation/database.h"
#include "foundation/event_bus.h"
#include "inheritance/global_pool.h"
#include "memory/episodic_store.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/secret_samples.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_sync;
using testing::TestEngine;

TEST(StripPiiTest, PatternsApplyInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"call 05321234567 at 14:30", "call [PHONE] at [TIME]"},
      {"Dr Smith said the database is slow", "[PERSON]"},  // the title runs over every word
      {"Bay Ahmet Yılmaz geldi dün", "[PERSON]"},
      {"mail ali.veli@example.com now", "mail [EMAIL] now"},
      {"card 4111 1111 1111 1111 ok", "card [CARD] ok"},
      // The card pattern comes first and takes the middle of an IBAN.
      {"iban TR12 0006 1005 1978 6457 8413 26 ok", "iban TR12 [CARD] 8413 26 ok"},
      {"id 12345678901 x", "id [TC_ID] x"},
      {"on 12.05.2024 and 2024-05-12", "on [DATE] and [DATE]"},
      {"paid 1.500,00 TL and USD 20 and 3 milyon", "paid [AMOUNT] and [AMOUNT] and [AMOUNT]"},
      {"phone +90 532 123 45 67 or +44 (20) 7946 0958", "phone [PHONE] or [PHONE]"},
      {"costs $100 today", "costs $100 today"},  // no word boundary before "$"
      {"nothing personal here", "nothing personal here"},
  };
  // Each output shows the result after every pattern has run in order over the input.
  for (const auto& [in, out] : cases) EXPECT_EQ(promotion::strip_pii(in), out) << in;
}

// Pattern descriptions reach the global pool and team sync: no credential, whole or in part,
// survives into one, even when every memory of the cluster repeats it.
TEST(StripPiiTest, CredentialsGoFirstAndWhole) {
  // For every known credential format, the secret must vanish and a [SECRET] token appear.
  for (const auto& sample : testing::secret_samples()) {
    SCOPED_TRACE(sample.format);
    const std::string stripped = promotion::strip_pii(sample.sentence);
    EXPECT_EQ(stripped.find(sample.secret), std::string::npos) << stripped;
    EXPECT_NE(stripped.find("[SECRET]"), std::string::npos) << stripped;
    // Three identical copies make each word frequent enough to become a theme if it survived
    // stripping.
    const std::string pattern =
        promotion::extract_pattern({sample.sentence, sample.sentence, sample.sentence}, "ops");
    // Checks a case-insensitive search for the first 12 code points, so no partial credential
    // survives either.
    EXPECT_EQ(py_lower(pattern).find(py_lower(cp_cut(sample.secret, 12))), std::string::npos)
        << pattern;
  }
}

TEST(ExtractPatternTest, DescriptionBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> contents;
    const char* topic;
    const char* expected;
  };
  // Only words that occur more than once become themes, and ties go to the word seen first. A
  // sentiment sentence is added only when the cluster leans negative or positive, which is why "no
  // repeated word" ends with an empty theme list.
  const Case cases[] = {
      {"english, ties by first appearance",
       {"Deploy with docker compose", "docker compose restarts", "compose file for docker",
        "one more line", "another entry here"},
       "docker",
       "User frequently discusses docker-related topics. Key themes: docker, compose."},
      // "İADE" and "İade" lower-case to a dotted i (i + U+0307, not a word character), so
      // "ade" is the word counted; "için" is a stop word.
      {"turkish, negative",
       {"Kargo gecikmesi sorun oldu, kargo pahalı", "Kargo ücreti pahalı ve sorun çıkarıyor",
        "Şikayet: kargo geç geldi, İade istedim", "kargo için şikayet ettim", "İADE süreci ırak"},
       "kargo",
       "User frequently discusses kargo-related topics. Key themes: kargo, sorun, pahalı, "
       "şikayet, ade. Sentiment: tends to express dissatisfaction regarding kargo."},
      // Personal data is stripped before counting: no phone digits, no "smith", no
      // "example", and the token words ("phone", "person", "time") never become themes.
      {"english, personal data, positive",
       {"Call 05321234567 about the billing export", "Dr Smith reviewed the billing export",
        "billing export mailed to ali@example.com at 14:30", "The export is great, good work",
        "great billing export, good job"},
       "billing",
       "User frequently discusses billing-related topics. Key themes: export, billing, great, "
       "good. Sentiment: generally positive about billing."},
      {"no repeated word",
       {"alpha beta", "gamma delta"},
       "misc",
       "User frequently discusses misc-related topics. Key themes: ."},
      {"issue and problem",
       {"issue problem", "issue problem"},
       "bugs",
       "User frequently discusses bugs-related topics. Key themes: issue, problem. Sentiment: "
       "tends to express dissatisfaction regarding bugs."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(promotion::extract_pattern(c.contents, c.topic), c.expected) << c.name;
  }
}

// `clock_` is declared before `te_` so it is constructed first, since `te_` is given its address.
class PromotionEngineTest : public ::testing::Test {
 protected:
  // The settings parameter lets subclasses build the same fixture with changed settings.
  explicit PromotionEngineTest(Settings settings = testing::test_settings())
      : te_(std::move(settings), &clock_) {
    testing::use_fast_key_derivation(*te_.engine);
    // The global database is needed by the pool hand-off tests.
    init_global_database(*te_.engine);
    project_ = &te_.default_project();
  }

  Db& db() { return project_->db(); }

  // Appends the index to each text so the n memories differ, and gives them a shared org and a
  // per-topic session.
  std::vector<std::string> add(const std::string& topic, int n, const std::string& text,
                               const std::string& user = "local") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      EpisodicMemory m(testing::fresh_stamp(), user, "org-1", text + " " + std::to_string(i),
                       "s-" + topic);
      m.topic_tags = {topic};
      // Stores on the engine's io context and waits for the new id.
      ids.push_back(run_sync(te_.io, episodic::store(*project_, std::move(m))));
    }
    return ids;
  }
  std::vector<promotion::PromotionCandidate> candidates() {
    return run_sync(te_.io, promotion::check_promotion_candidates(*project_, "local"));
  }
  promotion::PromotionResult run(promotion::GlobalHandoff handoff = {}) {
    return run_sync(te_.io, promotion::run_promotion_check(*project_, "local", handoff));
  }
  // Returns -1 when the query yields no row.
  int64_t count(const std::string& sql) { return db().query_int(sql).value_or(-1); }

  testing::FakeClock clock_;
  TestEngine te_;
  Project* project_;
};

TEST_F(PromotionEngineTest, FiveLiveEpisodesBecomeOnePatternOnce) {
  add("docker", 4, "docker compose restarts");
  add("docker", 1, "docker compose restarts", "someone-else");
  EXPECT_TRUE(candidates().empty());  // four of this user's memories are not enough

  const auto ids = add("docker", 2, "docker compose restarts");
  // Six live memories drop to four.
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id IN (?, ?)", ids[0], ids[1]);
  EXPECT_TRUE(candidates().empty());  // decayed memories do not count

  // Restoring one gives exactly five, the threshold.
  db().run("UPDATE episodic_memories SET is_decayed = 0 WHERE id = ?", ids[0]);
  auto found = candidates();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].topic, "docker");
  EXPECT_EQ(found[0].count, 5);
  EXPECT_EQ(found[0].org_id, "org-1");
  EXPECT_THAT(found[0].memory_contents[0], HasSubstr("docker compose restarts"));  // decrypted

  const auto result = run();
  EXPECT_EQ(result.candidates_found, 1);
  EXPECT_EQ(result.promotions_executed, 1);
  ASSERT_EQ(result.semantic_memories_created.size(), 1u);
  const std::string sid = result.semantic_memories_created[0];
  // The index digits appended by `add` do not become themes; the three words appear five times
  // each.
  EXPECT_EQ(result.patterns_discovered[0],
            "User frequently discusses docker-related topics. Key themes: docker, compose, "
            "restarts.");

  auto st = db().prepare(
      "SELECT confidence_score, source_episodic_count, pii_verified_clean, pattern_description "
      "FROM semantic_memories WHERE id = ?");
  st.bind_all(sid);
  ASSERT_TRUE(st.step());
  // Five agreeing sources give full confidence.
  EXPECT_EQ(st.real(0), 1.0);
  EXPECT_EQ(st.integer(1), 5);
  // The clean flag is stored as integer 1.
  EXPECT_EQ(st.integer(2), 1);
  EXPECT_EQ(st.text(3), result.patterns_discovered[0]);
  // One edge per source memory, all pointing at the new pattern.
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM memory_relationships WHERE "
                           "relationship_type = 'PROMOTED_TO' AND target_id = ?",
                           sid),
            5);
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM memory_topics WHERE memory_id = ? AND "
                           "topic_name = 'docker'",
                           sid),
            1);

  Json event;
  // Keeps the last promotion_triggered event among the recent ones.
  for (auto& e : te_.engine->ext<EventBus>().get_recent_events(100)) {
    if (e.value("type", "") == "promotion_triggered") event = e;
  }
  ASSERT_TRUE(event.is_object());
  std::vector<std::string> keys;
  for (auto it = event.begin(); it != event.end(); ++it) {
    // Keys starting with '_' are skipped, so only the payload fields are checked, in order.
    if (it.key()[0] != '_') keys.push_back(it.key());
  }
  EXPECT_THAT(keys, ElementsAre("type", "from_memories", "to_semantic", "pattern", "topic",
                                "source_count", "confidence", "user_id", "timestamp"));
  EXPECT_EQ(event["to_semantic"], sid);
  EXPECT_EQ(event["source_count"], 5);

  // A topic a pattern already carries is not a candidate again, even as it grows.
  add("docker", 2, "docker compose restarts");
  EXPECT_TRUE(candidates().empty());
  EXPECT_EQ(run().promotions_executed, 0);
}

TEST_F(PromotionEngineTest, ScanInStepsFindsWhatOneScanFinds) {
  add("alpha", 5, "alpha build cache");
  add("beta", 7, "beta flaky test");
  // Three memories fall below the threshold, so gamma is never a candidate.
  add("gamma", 3, "gamma too few");
  add("delta", 6, "delta migration");
  add("epsilon", 5, "epsilon linter");
  const auto whole = candidates();
  for (size_t step : {1, 2, 3}) {
    promotion::CandidateScan scan(*project_, "local");
    int steps = 0;
    while (scan.step(step)) ++steps;
    const auto found = scan.finish();
    ASSERT_EQ(found.size(), whole.size()) << step;
    std::vector<std::string> topics;
    for (const auto& c : found) topics.push_back(c.topic);
    // Most memories first; ties in topic-name order.
    EXPECT_THAT(topics, ElementsAre("beta", "delta", "alpha", "epsilon")) << step;
    // With five topics: at least 4 steps for size 1, at least 1 for size 2, and no bound for size
    // 3.
    EXPECT_GE(steps, 5 / static_cast<int>(step) - 1) << step;
  }
}

TEST_F(PromotionEngineTest, SevenMemoriesGiveSevenEdges) {
  add("k8s", 7, "kubernetes pods");
  const auto result = run();
  ASSERT_EQ(result.promotions_executed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_relationships WHERE relationship_type = "
                  "'PROMOTED_TO'"),
            7);
  // Only one semantic row exists, so this reads its source count.
  EXPECT_EQ(count("SELECT source_episodic_count FROM semantic_memories"), 7);
}

TEST_F(PromotionEngineTest, PoolReceivesPatternsAboveTheGateOnly) {
  add("docker", 5, "docker compose restarts");
  add("secrets", 5, "vault secrets rotation");  // an excluded topic: refused by the gate
  int calls = 0;
  // The hand-off runs for both promotions; the gate inside it decides what reaches the pool.
  const auto result = run([&](Project& p, const std::string& id) {
    ++calls;
    hand_off_promoted_pattern(p, id);
  });
  EXPECT_EQ(result.promotions_executed, 2);
  EXPECT_EQ(calls, 2);
  Db& global = te_.engine->get_global_db();
  auto st = global.prepare(
      "SELECT source_memory_id, source_project_hash "
      "FROM global_semantic_memories");
  std::vector<std::string> pooled;
  while (st.step()) {
    pooled.push_back(st.text(0));
    // Pooled rows are tagged with this project's hash.
    EXPECT_EQ(st.text(1), project_->hash());
  }
  ASSERT_EQ(pooled.size(), 1u);
  auto docker = db().prepare(
      "SELECT sm.id FROM semantic_memories sm JOIN memory_topics mt ON mt.memory_id = sm.id "
      "WHERE mt.topic_name = 'docker'");
  ASSERT_TRUE(docker.step());
  // The single pooled row is the docker pattern.
  EXPECT_EQ(pooled[0], docker.text(0));
}

TEST_F(PromotionEngineTest, HandOffFailureIsContained) {
  add("docker", 5, "docker compose restarts");
  add("python", 5, "python typing hints");
  const auto result =
      run([](Project&, const std::string&) { throw std::runtime_error("pool offline"); });
  EXPECT_EQ(result.promotions_executed, 2);
}

class PromotionWithoutInheritanceTest : public PromotionEngineTest {
 protected:
  static Settings settings() {
    Settings s = testing::test_settings();
    // With inheritance off, promotion still runs but the hand-off is never called.
    s.inheritance_enabled = false;
    return s;
  }
  PromotionWithoutInheritanceTest() : PromotionEngineTest(settings()) {}
};

TEST_F(PromotionWithoutInheritanceTest, NoHandOff) {
  add("docker", 5, "docker compose restarts");
  int calls = 0;
  EXPECT_EQ(run([&](Project&, const std::string&) { ++calls; }).promotions_executed, 1);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace korvane
