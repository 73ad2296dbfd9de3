/*
 * Tests topic prediction, which scores topics from cached pattern summaries. The signals are how
 * often a topic was used, how often it co-occurs with a recently seen topic, and how often it
 * appears at the given hour. The fixture writes those summaries straight into PatternCache so
 * scoring cases skip reading rows. Other tests let predict_topics refresh the patterns from rows
 * and check their 600-second reuse. Prediction counters live on the engine and are persisted to,
 * and reloaded from, a single pmp_metrics row.
 */
#include "priming/topic_predictor.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_home.h"
#include "unit/priming/priming_fixture.h"

namespace korvane::priming {
namespace {

using testing::add_row;

class TopicPredictorTest : public ::testing::Test {
 protected:
  // clock_ is declared first, so the engine receives an already constructed clock.
  TopicPredictorTest() : t_(testing::test_settings(), &clock_) {}
  Project& project() { return t_.default_project(); }

  // Puts summaries in the pattern cache as a refresh would, live for 600 seconds.
  void cache(const char* usage, const char* cooccurrences, const char* hour_topics) {
    // The layout mirrors a refreshed entry: usage.common_topics, cooccurrence.cooccurrences and
    // time_topics.hour_topics. insert_or_assign replaces the previous case's entry for "local".
    Json patterns{{"usage", Json::parse(usage)},
                  {"cooccurrence", {{"cooccurrences", Json::parse(cooccurrences)}}},
                  {"time_topics", {{"hour_topics", Json::parse(hour_topics)}}},
                  {"refreshed_at", "2026-01-01T00:00:00+00:00"}};
    project().ext<PatternCache>().entries.insert_or_assign(
        "local", PatternCache::Entry{patterns, clock_.wall + std::chrono::seconds(600)});
  }

  // Goes through each prediction's to_json, so the comparison covers the rounded dictionary form
  // rather than the raw double.
  std::string rendered(const std::vector<TopicPrediction>& predictions) {
    Json out = Json::array();
    for (const auto& p : predictions) out.push_back(p.to_json());
    return py_dumps(out);
  }

  testing::FakeClock clock_;
  testing::TestEngine t_;
};

// Recency gives 0.3 times frequency over the highest frequency, so db 4 and api 2 give 0.3 and
// 0.15. Co-occurrence gives 0.4 times count over the highest count, summed over a topic's recent
// partners: cache pairs with db (6) and api (3) for 0.4 + 0.2. A top-count hour match gives 0.3,
// so db in the third case reaches 0.3 + 0.4 + 0.3 = 1.0. The ops/zzz pair adds nothing, since
// neither topic is recent.
TEST_F(TopicPredictorTest, ScoresEachSignalToTheBit) {
  struct Case {
    const char* name;
    const char* usage;
    const char* cooccurrences;
    const char* hour_topics;
    std::optional<std::vector<std::string>> recent;
    std::vector<std::tuple<std::string, double, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"recency alone",
       R"({"common_topics": [{"topic": "db", "frequency": 4}, {"topic": "api", "frequency": 2}]})",
       "[]",
       "{}",
       std::nullopt,
       {{"db", 0.3, "recency"}, {"api", 0.15, "recency"}}},
      {"two co-occurrence rows add up",
       R"({"common_topics": []})",
       R"([{"topic_a": "db", "topic_b": "cache", "count": 6},
           {"topic_a": "api", "topic_b": "cache", "count": 3}])",
       "{}",
       std::vector<std::string>{"db", "api"},
       {{"cache", 0.4 + 0.2, "cooccurrence+cooccurrence"}}},
      {"every signal at its maximum is clamped; ties keep map order",
       R"({"common_topics": [{"topic": "db", "frequency": 2}, {"topic": "api", "frequency": 2}]})",
       R"([{"topic_a": "api", "topic_b": "db", "count": 5},
           {"topic_a": "ops", "topic_b": "zzz", "count": 5}])",
       R"({"9": [{"topic": "ops", "count": 2}, {"topic": "db", "count": 2}]})",
       std::vector<std::string>{"api"},
       {{"db", 1.0, "time_pattern+cooccurrence+recency"},
        {"ops", 0.3, "time_pattern"},
        {"api", 0.3, "recency"}}},
      {"an empty recent list stays empty",
       R"({"common_topics": [{"topic": "db", "frequency": 1}]})",
       R"([{"topic_a": "db", "topic_b": "cache", "count": 6}])",
       "{}",
       std::vector<std::string>{},
       {{"db", 0.3, "recency"}}},
  };
  for (const Case& c : cases) {
    cache(c.usage, c.cooccurrences, c.hour_topics);
    // Hour 9 matches the "9" key of hour_topics, and at most five predictions are returned.
    auto predictions = predict_topics(project(), "local", 9, c.recent, 5);
    ASSERT_EQ(predictions.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < predictions.size(); ++i) {
      EXPECT_EQ(predictions[i].topic, std::get<0>(c.expected[i])) << c.name;
      // Scores are compared exactly, not within a tolerance.
      EXPECT_EQ(predictions[i].score, std::get<1>(c.expected[i])) << c.name;
      EXPECT_EQ(predictions[i].reason, std::get<2>(c.expected[i])) << c.name;
    }
  }
  // Sorting happens before the cut and the clamp; the dictionary rounds to three places.
  cache(R"({"common_topics": [{"topic": "a", "frequency": 3}, {"topic": "b", "frequency": 2},
                              {"topic": "c", "frequency": 1}]})",
        "[]", "{}");
  // a, b and c score 0.3, 0.2 and 0.1, and the limit of two keeps the top two. Hour 0 has no hour
  // topics to add.
  EXPECT_EQ(rendered(predict_topics(project(), "local", 0, std::nullopt, 2)),
            R"([{"topic": "a", "score": 0.3, "reason": "recency"}, )"
            R"({"topic": "b", "score": 0.2, "reason": "recency"}])");
}

// The first call finds no cached entry and reads the single db row. The api rows added afterwards
// stay unseen at exactly 600 seconds, while the entry is still live. At 601 the refresh reads all
// three rows, and api, used twice, outranks db. All three calls count as predictions.
TEST_F(TopicPredictorTest, CachedPatternsAreReusedForTenMinutes) {
  add_row(project(), {.tags = {"db"}});
  auto first = predict_topics(project(), "local", 9, std::nullopt, 5);
  ASSERT_EQ(first.size(), 1u);
  add_row(project(), {.tags = {"api"}});
  add_row(project(), {.tags = {"api"}});
  clock_.advance(600);
  EXPECT_EQ(predict_topics(project(), "local", 9, std::nullopt, 5).size(), 1u);  // no read
  clock_.advance(1);
  auto refreshed = predict_topics(project(), "local", 9, std::nullopt, 5);
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0].topic, "api");
  EXPECT_EQ(get_prediction_metrics(*t_.engine)["total_predictions"], 3);
}

// A project with no rows still counts its prediction. The second engine keeps its own counters,
// separate from t_'s.
TEST_F(TopicPredictorTest, EmptyProjectCountsAPredictionAndAFailedRefreshDoesNot) {
  EXPECT_TRUE(predict_topics(project(), "local").empty());
  EXPECT_EQ(get_prediction_metrics(*t_.engine)["total_predictions"], 1);

  testing::TestEngine other(testing::test_settings(), &clock_);
  Project& broken = other.default_project();
  // Tags that are not valid JSON make the refresh fail and return nothing. The prediction after it
  // is not counted, and no refresh time is recorded.
  add_row(broken, {.raw_tags = "{not json"});
  EXPECT_TRUE(refresh_patterns(broken, "local").empty());
  EXPECT_TRUE(predict_topics(broken, "local").empty());
  Json metrics = get_prediction_metrics(*other.engine);
  EXPECT_EQ(metrics["total_predictions"], 0);
  EXPECT_EQ(metrics["last_refresh_at"], nullptr);
}

// Two predictions and two persists leave a single row, so persisting replaces rather than appends.
// No priming ran, hence total_primes is 0.
TEST_F(TopicPredictorTest, MetricsRowIsReplacedAndReadBack) {
  add_row(project(), {.tags = {"db"}});
  predict_topics(project(), "local");
  predict_topics(project(), "local");
  persist_prediction_metrics(project());
  persist_prediction_metrics(project());
  auto st = project().db().prepare(
      "SELECT COUNT(*), MAX(total_primes), MAX(predictions_made), MAX(last_patterns_json) "
      "FROM pmp_metrics");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 1);
  EXPECT_EQ(st.integer(1), 0);
  EXPECT_EQ(st.integer(2), 2);
  Json doc = Json::parse(st.text(3));
  EXPECT_EQ(doc["last_predicted_topics"], Json::parse(R"(["db"])"));
  // updated_at comes from the fake clock, not the machine's time.
  EXPECT_EQ(doc["updated_at"], "2026-01-01T00:00:00+00:00");

  PredictionMetrics& counters = t_.engine->ext<PredictionMetrics>();
  // Zeroes the in-memory counter so the load can be seen restoring 2 from the row.
  counters.total_predictions = 0;
  load_prediction_metrics(project());
  EXPECT_EQ(counters.total_predictions, 2);
  // With unreadable JSON in the row, the load neither throws nor changes the counter.
  project().db().run("UPDATE pmp_metrics SET last_patterns_json = 'garbage'");
  load_prediction_metrics(project());  // ignored silently
  EXPECT_EQ(counters.total_predictions, 2);
}

}  // namespace
}  // namespace korvane::priming
