/*
 * Tests cross-tier conflict detection and resolution between working, episodic and semantic
 * memories. The helpers build memories with fixed ids and creation times, so that word overlap,
 * sentiment and time gaps pick the conflict type. The context name then picks the strategy and
 * winner. arbitrate is called with an engine when the published event is checked, and with null
 * otherwise.
 */
#include "arbitration/arbitrator.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "foundation/event_bus.h"
#include "support/record_stamp.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

// One minute in microseconds, the unit of created_at.micros.
constexpr int64_t kMinute = 60'000'000;

// Overrides the generated id and creation time, so conflict ids and time gaps are exact in the
// assertions.
WorkingMemory working(const std::string& id, const std::string& content, int64_t at) {
  WorkingMemory m(testing::fresh_stamp(), "local", "local", content, "current");
  m.id = id;
  m.created_at.micros = at;
  return m;
}

EpisodicMemory episodic(const std::string& id, const std::string& content, int64_t at) {
  EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "s");
  m.id = id;
  m.created_at.micros = at;
  return m;
}

SemanticMemory semantic(const std::string& id, const std::string& content, int64_t at) {
  SemanticMemory m(testing::fresh_stamp(), "local", "local", content);
  m.id = id;
  m.created_at.micros = at;
  return m;
}

// A fixed base time in microseconds that all the memories are placed around.
const int64_t kT0 = 1767225600LL * 1'000'000;

TEST(ArbitratorTest, NoMemoriesNoConflicts) {
  testing::TestEngine t;
  auto r = arbitrate(t.engine.get(), {}, {}, {});
  EXPECT_EQ(r.conflicts_detected, 0);
  EXPECT_EQ(r.resolution_strategy, "none");
  EXPECT_EQ(r.explanation,
            "No conflicts detected between memory tiers. All information is complementary.");
  EXPECT_EQ(r.unified_context, "");
  EXPECT_EQ(r.to_json()["tier_weights"], Json::object());
  // With nothing to arbitrate, no event is published.
  EXPECT_TRUE(t.engine->ext<EventBus>().get_recent_events().empty());
}

TEST(ArbitratorTest, ContradictionWinnerDependsOnTaskContext) {
  testing::TestEngine t;
  std::vector<WorkingMemory> w = {working("w1", "the cache hit rate is great", kT0)};
  std::vector<EpisodicMemory> e = {episodic("e1", "the cache hit rate is bad", kT0 + kMinute)};
  auto r = arbitrate(t.engine.get(), w, e, {});
  ASSERT_EQ(r.conflicts_detected, 1);
  EXPECT_EQ(r.conflicts[0].conflict_type, ConflictType::kContradiction);
  // The two texts share 5 of 7 distinct words (the, cache, hit, rate, is; plus great and bad), so
  // the overlap is 5/7.
  EXPECT_DOUBLE_EQ(r.conflicts[0].similarity_score, 5.0 / 7.0);
  EXPECT_EQ(r.conflicts[0].description, "contradiction between working and episodic");
  EXPECT_EQ(r.resolution_strategy, "task_priority");
  EXPECT_EQ(r.winner_tier, "working");
  EXPECT_EQ(r.explanation,
            "Contradiction detected between working and episodic tiers. For 'general' context, "
            "working tier takes priority. working: \"the cache hit rate is great...\" vs "
            "episodic: \"the cache hit rate is bad...\"");
  EXPECT_EQ(r.unified_context,
            "[Current Context] the cache hit rate is great\n[Recent History] the cache hit rate "
            "is bad\n[Arbitration Note] " + r.explanation);
  auto events = t.engine->ext<EventBus>().get_recent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "arbitration_occurred");
  EXPECT_EQ(events[0]["conflict_types"], Json::array({"contradiction"}));

  // A null engine is accepted. With the strategic_analysis context, the semantic tier wins even
  // though no semantic memory was given.
  auto strategic = arbitrate(nullptr, w, e, {}, "strategic_analysis");
  EXPECT_EQ(strategic.winner_tier, "semantic");
}

TEST(ArbitratorTest, DetectionTable) {
  // Same-tier pairs never conflict; "unhappy" is neutral; a tension needs overlap 0.4.
  auto same_tier = detect_conflicts({}, {episodic("a", "the cache is great", kT0),
                                         episodic("b", "the cache is bad", kT0)}, {});
  EXPECT_TRUE(same_tier.empty());
  EXPECT_EQ(sentiment_of("an UNHAPPY user"), "neutral");
  EXPECT_EQ(sentiment_of("Harika iş"), "positive");
  EXPECT_EQ(sentiment_of("Şikayet var"), "negative");
  // Full lower-casing turns İ into i + U+0307, so the keyword is not found (as in Python).
  EXPECT_EQ(sentiment_of("ŞİKAYET var"), "neutral");

  // Neutral pair two hours apart: temporal sequence, older memory first whatever the tier.
  auto temporal = detect_conflicts({working("w", "deploy runs on friday nights", kT0 + 120 * kMinute)},
                                   {episodic("e", "deploy runs on friday mornings", kT0)}, {});
  // The gap is 120 × kMinute = 7,200,000,000 µs.
  ASSERT_EQ(temporal.size(), 1u);
  EXPECT_EQ(temporal[0].conflict_type, ConflictType::kTemporalSequence);
  EXPECT_EQ(temporal[0].memory_a_id, "e");
  EXPECT_EQ(temporal[0].tiers_involved, (std::vector<std::string>{"episodic", "working"}));

  // Overlap 1/3 within the hour, neutral against negative: no conflict.
  auto weak = detect_conflicts(
      {working("w", "a b c d e f x1 x2 x3 x4 x5 x6", kT0)},
      {episodic("e", "a b c d e f y1 y2 y3 y4 y5 bad", kT0)}, {});
  // Each text has 12 words and they share 6 (a through f), giving 6 / (12 + 12 − 6) = 6/18.
  EXPECT_NEAR(word_overlap("a b c d e f x1 x2 x3 x4 x5 x6", "a b c d e f y1 y2 y3 y4 y5 bad"),
              6.0 / 18.0, 1e-12);
  EXPECT_TRUE(weak.empty());
}

TEST(ArbitratorTest, TensionWeightsAsPercentages) {
  // The texts share all 6 words of the shorter one out of 7 distinct words, and the debugging
  // context resolves the result by weighting instead of picking a winner.
  auto r = arbitrate(nullptr, {working("w", "the build is slow on ci", kT0)},
                     {episodic("e", "the build is slow on ci problem", kT0)}, {}, "debugging");
  ASSERT_EQ(r.conflicts_detected, 1);
  EXPECT_EQ(r.resolution_strategy, "weighted_synthesis");
  EXPECT_EQ(r.winner_tier, std::nullopt);
  EXPECT_NE(r.explanation.find("working (53% weight) and episodic (47% weight)"),
            std::string::npos)
      << r.explanation;
  EXPECT_DOUBLE_EQ(r.tier_weights->working, 0.4);
}

TEST(ArbitratorTest, QuotesCutOnCodePoints) {
  // "ç" takes two bytes in UTF-8. Cutting at 80 code points keeps "çay ", the 40 x's, the space
  // and 35 y's, which is 81 bytes, so a byte cut would split differently.
  std::string long_text = "çay " + std::string(40, 'x') + " " + std::string(100, 'y') + " great";
  std::string other = "çay " + std::string(40, 'x') + " " + std::string(100, 'y') + " bad";
  auto r = arbitrate(nullptr, {working("w", long_text, kT0)}, {}, {semantic("s", other, kT0)});
  ASSERT_EQ(r.conflicts_detected, 1);
  std::string quoted = "working: \"" + cp_cut(long_text, 80) + "...\"";
  EXPECT_NE(r.explanation.find(quoted), std::string::npos);
  EXPECT_EQ(cp_len(cp_cut(long_text, 80)), 80u);
}

TEST(ArbitratorTieTest, EqualScoresGoToTheFirstTierInOrder) {
  // compliance_audit: working 0.33 and semantic 0.33 both become 0.495 against episodic
  // 0.34; the tie goes to working, the first of working, episodic, semantic.
  auto r = arbitrate(nullptr, {working("w", "the release train is great", kT0)}, {},
                     {semantic("s", "the release train is bad", kT0)}, "compliance_audit");
  ASSERT_EQ(r.conflicts_detected, 1);
  EXPECT_EQ(r.winner_tier, "working");
  EXPECT_EQ(r.conflicts[0].tiers_involved, (std::vector<std::string>{"working", "semantic"}));
}

}  // namespace
}  // namespace korvane
