/*
 * Checks the admission metrics object that the engine shares. It covers the counters bumped by the
 * record_ calls, the figures to_json derives from them, the auto-tuning of three thresholds and
 * one advisory note, and saving to and loading from one fixed row of semantic_memories. Each test
 * reaches the same instance through metrics(), so values set by set() or directly stay visible to
 * later calls in that test. Tuning tests seed counters, call auto_tune_thresholds repeatedly and
 * watch one threshold step to its bound, while tuning_count rises only on calls that return
 * adjustments. Load tests write rows by hand to see which members are read, defaulted or left as
 * they were.
 */
#include "admission/ima_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json_writer.h"
#include "base/pyfmt.h"
#include "foundation/engine.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

class IMAMetricsTest : public ::testing::Test {
 protected:
  // clock_ is passed by address and declared before te_, so it is built first and destroyed after
  // the engine that reads it.
  IMAMetricsTest() : te_(testing::test_settings(), &clock_) {}

  // Every call returns the engine's one instance, so changes made through one call are seen by the
  // next. The persistence test builds a separate IMAMetrics to read the row back.
  IMAMetrics& metrics() { return get_metrics(*te_.engine); }
  Project& project() { return te_.default_project(); }

  // Stores counters straight into the fields (the figures of a scenario).
  void set(int64_t processed, int64_t stored, int64_t hits, int64_t misses, int64_t dups = 0) {
    // Only these five counters change. The stored total here comes from stored_full alone, while
    // stored_summary and stored_key_only keep what they held, which is zero on a fresh fixture.
    IMAMetrics& m = metrics();
    m.total_processed = processed;
    m.stored_full = stored;
    m.recalls_hit = hits;
    m.recalls_miss = misses;
    m.duplicates_skipped = dups;
  }

  // Writes the document under id 'ima_metrics' with an empty blob, replacing any earlier row. This
  // lets load_metrics be fed hand-made or broken JSON under the same id that persist_metrics uses.
  void write_row(const std::string& document) {
    project().db().run(
        "INSERT OR REPLACE INTO semantic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, pattern_description) VALUES ('ima_metrics', 'system', 'system', "
        "X'', 'k', ?)",
        document);
  }

  // Declared before te_ on purpose; see the constructor.
  testing::FakeClock clock_;
  testing::TestEngine te_;
};

// A fresh object serialises with every counter at 0, derived rates at 0.0 rather than a division
// by zero, and the default thresholds. last_tuned_at is null until a tuning cycle returns
// adjustments.
TEST_F(IMAMetricsTest, FreshDocumentHasZeroCountsAndDefaultThresholds) {
  EXPECT_EQ(py_dumps(metrics().to_json()),
            R"({"total_processed": 0, "trivial_filtered": 0, "duplicates_skipped": 0, )"
            R"("duplicates_merged": 0, "stored": {"full": 0, "summary": 0, "key_only": 0, )"
            R"("total": 0}, "ai_calls": 0, "total_cost_usd": 0.0, "quality": {"precision": 0.0, )"
            R"("recall": 0.0, "f1": 0.0}, "pmp": {"cache_hits": 0, "cache_misses": 0, )"
            R"("hit_rate": 0.0}, "filter_rate": 0.0, "thresholds": {"trivial_confidence": 0.6, )"
            R"("dedup_similarity": 0.92, "dedup_merge": 0.78}, "tuning": {"count": 0, )"
            R"("last_tuned_at": null}})");
}

TEST_F(IMAMetricsTest, CountersAndDerivedFigures) {
  IMAMetrics& m = metrics();
  // Four record_store calls, one trivial filter, one skip and one merge make the seven processed;
  // recall and prime lookups add nothing to total_processed. Only the two calls passing true add
  // an AI call and their cost. "none" is processed but lands in no stored counter, so the stored
  // total is 3.
  m.record_store("full", true, 0.0003);
  m.record_store("summary", true, 0.0002);
  m.record_store("key_only", false, 5.0);  // not a provider decision: no cost
  m.record_store("none", false, 0.0);      // an unknown level counts in no stored counter
  m.record_trivial_filter();
  m.record_duplicate_skip();
  m.record_duplicate_merge();
  m.record_recall_hit();
  m.record_recall_hit();
  m.record_recall_miss();
  m.record_pmp_hit();
  m.record_pmp_miss();
  m.record_pmp_miss();

  EXPECT_EQ(m.total_processed, 7);
  EXPECT_EQ(m.total_stored(), 3);
  EXPECT_EQ(m.ai_calls, 2);
  EXPECT_DOUBLE_EQ(m.total_cost, 0.0005);
  Json d = m.to_json();
  EXPECT_EQ(py_dumps(d["stored"]), R"({"full": 1, "summary": 1, "key_only": 1, "total": 3})");
  EXPECT_EQ(d["total_cost_usd"].get<double>(), 0.0005);
  // precision 2/3, recall 2/3, F1 2/3.
  EXPECT_EQ(py_dumps(d["quality"]), R"({"precision": 0.667, "recall": 0.667, "f1": 0.667})");
  // hit_rate is hits over all lookups: 1 / (1 + 2) = 0.333.
  EXPECT_EQ(py_dumps(d["pmp"]), R"({"cache_hits": 1, "cache_misses": 2, "hit_rate": 0.333})");
  // filter_rate is trivial_filtered over total_processed: 1 / 7 = 0.1428..., shown to three
  // decimals as 0.143.
  EXPECT_EQ(d["filter_rate"].get<double>(), 0.143);

  // Precision counts recall hits per stored memory and may exceed 1.0.
  m.recalls_hit = 9;
  // 9 hits over 3 stored memories.
  EXPECT_DOUBLE_EQ(m.precision(), 3.0);
}

// With 19 processed, one fewer than the 20 the note test still tunes on, nothing is returned and
// neither tuning_count nor last_tuned_at moves.
TEST_F(IMAMetricsTest, TooFewSamplesLeaveEverythingUnchanged) {
  set(19, 15, 1, 9);
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
  EXPECT_EQ(metrics().tuning_count, 0);
  EXPECT_FALSE(metrics().last_tuned_at.has_value());
}

// Precision 5/12 is low while recall 5/7 is not, so only trivial_confidence moves, by +0.05 per
// call.
TEST_F(IMAMetricsTest, LowPrecisionRaisesTrivialThresholdUntilItsCeiling) {
  set(25, 12, 5, 2);  // precision 0.4166, recall 0.714
  auto adj = metrics().auto_tune_thresholds();
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ(py_dumps(*adj), R"({"trivial_confidence": {"old": 0.6, "new": 0.65, "reason": )"
                            R"("low precision (0.42), increasing filter threshold"}})");
  EXPECT_EQ(metrics().tuning_count, 1);
  // Each returned adjustment bumps tuning_count and stamps last_tuned_at from the fake clock.
  EXPECT_EQ(metrics().last_tuned_at, "2026-01-01T00:00:00+00:00");

  // The value moves in double precision and stops at 0.85.
  const double expected[] = {0.7000000000000001, 0.7500000000000001, 0.8000000000000002, 0.85};
  // Four more steps; the repeated additions of 0.05 carry double rounding error, and the last
  // lands on exactly 0.85, the ceiling.
  for (double e : expected) {
    ASSERT_TRUE(metrics().auto_tune_thresholds().has_value());
    EXPECT_EQ(metrics().trivial_confidence_threshold, e);
  }
  // At the ceiling no change is possible, so the call returns nothing and tuning_count stays at
  // the five successful calls.
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
  EXPECT_EQ(metrics().trivial_confidence_threshold, 0.85);
  EXPECT_EQ(metrics().tuning_count, 5);
}

// Recall 7/27 = 0.259 is low and precision 7/12 is not, so the threshold drops by 0.05 per call.
TEST_F(IMAMetricsTest, LowRecallLowersTrivialThresholdUntilItsFloor) {
  set(25, 12, 7, 20);  // precision 0.583, recall 0.259
  auto adj = metrics().auto_tune_thresholds();
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ((*adj)["trivial_confidence"]["reason"],
            "low recall (0.26), decreasing filter threshold");
  EXPECT_EQ(metrics().trivial_confidence_threshold, 0.6 - 0.05);
  // Ten more calls are more than enough to reach MIN_TRIVIAL_THRESHOLD, where it stays.
  for (int i = 0; i < 10; ++i) metrics().auto_tune_thresholds();
  EXPECT_EQ(metrics().trivial_confidence_threshold, MIN_TRIVIAL_THRESHOLD);

  // Ten stored memories are too few for the triviality rule.
  metrics().trivial_confidence_threshold = 0.6;
  set(25, 10, 7, 20);
  // Recall is still 0.259 and only the stored count fell from 12 to 10, so this row shows the
  // rule's minimum of stored memories.
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
}

// 20 skipped duplicates in 40 runs is a rate of 0.5, so the merge threshold relaxes by 0.025 per
// call. With only 5 stored memories, the triviality rule stays silent.
TEST_F(IMAMetricsTest, HighDuplicateRateRelaxesMergeThreshold) {
  set(40, 5, 0, 0, 20);
  auto adj = metrics().auto_tune_thresholds();
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ(py_dumps(*adj), R"({"dedup_merge": {"old": 0.78, "new": 0.755, "reason": )"
                            R"("high dup rate (0.50), relaxing merge threshold"}})");
  // These are 0.78 minus 0.025 repeatedly, and the double rounding shows in the last value.
  const double expected[] = {0.73, 0.705, 0.6799999999999999};
  for (double e : expected) {
    metrics().auto_tune_thresholds();
    EXPECT_EQ(metrics().dedup_merge_threshold, e);
  }
  for (int i = 0; i < 10; ++i) metrics().auto_tune_thresholds();
  // The floor holds, and this rule never touches the similarity threshold.
  EXPECT_EQ(metrics().dedup_merge_threshold, MIN_MERGE_THRESHOLD);
  EXPECT_EQ(metrics().dedup_similarity_threshold, DEFAULT_DEDUP_SIMILARITY_THRESHOLD);
}

// 2 duplicates in 100 runs is a rate of 0.02, so the similarity threshold drops by 0.015 per call.
TEST_F(IMAMetricsTest, VeryLowDuplicateRateLowersSimilarityThreshold) {
  set(100, 60, 0, 0, 2);
  auto adj = metrics().auto_tune_thresholds();
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ(py_dumps(*adj), R"({"dedup_similarity": {"old": 0.92, "new": 0.905, "reason": )"
                            R"("very low dup rate (0.02), lowering similarity threshold"}})");
  const double expected[] = {0.89, 0.875};
  for (double e : expected) {
    metrics().auto_tune_thresholds();
    EXPECT_EQ(metrics().dedup_similarity_threshold, e);
  }
  for (int i = 0; i < 5; ++i) metrics().auto_tune_thresholds();
  EXPECT_EQ(metrics().dedup_similarity_threshold, MIN_DEDUP_THRESHOLD);
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
  // Eight calls changed the threshold on its way from 0.92 to the floor, and the ninth returned
  // nothing.
  EXPECT_EQ(metrics().tuning_count, 8);

  // Thirty runs are too few for the duplicate rules; fifty stored too few for this one.
  metrics().dedup_similarity_threshold = 0.92;
  set(30, 30, 0, 0, 0);
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
  set(100, 50, 0, 0, 0);
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
}

// Ten prime lookups with a utilization of 0.05 give a pmp_note entry. It changes no threshold, yet
// it counts as a tuning cycle. No stored memories and no duplicates keep the other rules silent.
TEST_F(IMAMetricsTest, LowPrimeUtilizationAloneCountsAsACycle) {
  set(20, 0, 0, 0);
  metrics().pmp_cache_hits = 3;
  metrics().pmp_cache_misses = 7;
  auto adj = metrics().auto_tune_thresholds([] { return 0.05; });
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ(py_dumps(*adj), R"({"pmp_note": {"utilization": 0.05, "reason": )"
                            R"("low PMP utilization \u2014 predictions may need improvement"}})");
  EXPECT_EQ(metrics().tuning_count, 1);

  // Utilization at 0.1, an unreadable one, or fewer than ten lookups: no note.
  EXPECT_FALSE(metrics().auto_tune_thresholds([] { return 0.1; }).has_value());
  // A callback that throws is caught inside auto_tune_thresholds and yields no note.
  EXPECT_FALSE(metrics()
                   .auto_tune_thresholds([]() -> double { throw std::runtime_error("x"); })
                   .has_value());
  // Without a callback there is no utilization to compare.
  EXPECT_FALSE(metrics().auto_tune_thresholds().has_value());
  metrics().pmp_cache_misses = 6;
  // 3 hits and 6 misses are nine lookups, one short of the ten needed, so even a utilization of
  // 0.0 gives no note.
  EXPECT_FALSE(metrics().auto_tune_thresholds([] { return 0.0; }).has_value());
  EXPECT_EQ(metrics().tuning_count, 1);
}

TEST_F(IMAMetricsTest, PersistedRowRoundTripsAndStaysOutOfExports) {
  IMAMetrics& m = metrics();
  m.total_processed = 40;
  m.trivial_filtered = 4;
  m.duplicates_skipped = 3;
  m.duplicates_merged = 2;
  m.stored_full = 20;
  m.stored_summary = 6;
  m.stored_key_only = 5;
  m.ai_calls = 7;
  m.total_cost = 0.0017;
  m.recalls_hit = 15;
  m.recalls_miss = 5;
  m.pmp_cache_hits = 4;
  m.trivial_confidence_threshold = 0.7000000000000001;
  m.dedup_merge_threshold = 0.755;
  m.tuning_count = 3;
  m.last_tuned_at = "2026-01-01T00:00:00+00:00";
  m.persist_metrics(project());
  m.persist_metrics(project());  // replaces, never duplicates

  // The second persist replaced the first under the same id, so only one row exists.
  Db& db = project().db();
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM semantic_memories"), 1);
  auto st = db.prepare(
      "SELECT user_id, org_id, encrypted_content, encryption_key_ref, pattern_description, "
      "confidence_score, source_episodic_count, source_episodic_ids, pii_verified_clean, "
      "created_at, updated_at, typeof(encrypted_content) FROM semantic_memories "
      "WHERE id = 'ima_metrics'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "system");
  EXPECT_EQ(st.text(1), "system");
  // encrypted_content is stored as a zero-length blob, not NULL or text.
  EXPECT_EQ(st.text(11), "blob");
  EXPECT_EQ(st.blob(2), "");
  EXPECT_EQ(st.text(3), kMetricsRowKeyRef);
  // pattern_description holds exactly the JSON that to_json produces, so figures are saved with
  // to_json's rounding.
  EXPECT_EQ(st.text(4), py_dumps(m.to_json()));
  EXPECT_EQ(st.real(5), 1.0);
  EXPECT_EQ(st.integer(6), 0);
  EXPECT_EQ(st.text(7), "[]");
  EXPECT_EQ(st.integer(8), 0);
  EXPECT_EQ(st.text(9), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(st.text(10), "2026-01-01T00:00:00+00:00");
  // The key reference names no stored key, so the row decrypts nothing.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM encryption_keys WHERE key_ref = ?",
                         std::string(kMetricsRowKeyRef)),
            0);

  // A fresh instance restores counters and thresholds; recall counters are rebuilt from the
  // stored precision (round(15/31, 3) * 31 = 15.004 -> 15), misses and prime counters are 0.
  IMAMetrics loaded(*te_.engine);
  // loaded starts from defaults and takes its values from the row alone.
  loaded.load_metrics(project());
  Json expected = m.to_json();
  // Misses are not stored, so 15 hits and 0 misses give a recall of 15/15 = 1.0. F1 then becomes
  // 2p / (p + 1) with p = 15/31.
  expected["quality"]["recall"] = 1.0;
  expected["quality"]["f1"] = py_round(2 * (15.0 / 31) / (15.0 / 31 + 1), 3);
  // Prime counters are not persisted, so the hit rate falls back to 0.0.
  expected["pmp"]["cache_hits"] = 0;
  expected["pmp"]["hit_rate"] = 0.0;
  EXPECT_EQ(py_dumps(loaded.to_json()), py_dumps(expected));
  EXPECT_EQ(loaded.recalls_hit, 15);
  EXPECT_EQ(loaded.recalls_miss, 0);
  // The cost comes back as the same double.
  EXPECT_EQ(loaded.total_cost, 0.0017);
  EXPECT_EQ(loaded.trivial_confidence_threshold, 0.7);  // persisted rounded to three decimals
}

TEST_F(IMAMetricsTest, LoadRebuildsRecallHitsAndDefaultsMissingMembers) {
  metrics().pmp_cache_hits = 2;
  // Precision 0.5 times a stored total of 7 is 3.5, and recalls_hit becomes 3, so the fraction is
  // dropped.
  write_row(R"({"total_processed": 9, "stored": {"total": 7}, "quality": {"precision": 0.5}})");
  metrics().load_metrics(project());
  EXPECT_EQ(metrics().total_processed, 9);
  EXPECT_EQ(metrics().recalls_hit, 3);
  EXPECT_EQ(metrics().recalls_miss, 0);
  EXPECT_EQ(metrics().pmp_cache_hits, 2);  // prime counters are not restored
  EXPECT_EQ(metrics().trivial_confidence_threshold, DEFAULT_TRIVIAL_CONFIDENCE_THRESHOLD);
  EXPECT_EQ(metrics().dedup_similarity_threshold, DEFAULT_DEDUP_SIMILARITY_THRESHOLD);
  EXPECT_EQ(metrics().dedup_merge_threshold, DEFAULT_DEDUP_MERGE_THRESHOLD);
  EXPECT_FALSE(metrics().last_tuned_at.has_value());

  // A stored total of 0 multiplies the precision by one.
  write_row(R"({"quality": {"precision": 2.7}})");
  metrics().load_metrics(project());
  // 2.7 times 1 is 2.7, which gives 2. total_processed is absent now and goes back to 0 instead of
  // keeping the 9 read before.
  EXPECT_EQ(metrics().recalls_hit, 2);
  EXPECT_EQ(metrics().total_processed, 0);

  // Start-up loads from the default project.
  write_row(R"({"total_processed": 4})");
  // The free load_metrics(engine) reads the default project's row into the engine's shared
  // instance.
  load_metrics(*te_.engine);
  EXPECT_EQ(metrics().total_processed, 4);
}

// A missing row or unparsable text changes nothing. A member of the wrong type stops the read, so
// members read before it keep their new values and later ones keep their old values.
TEST_F(IMAMetricsTest, FaultyDocumentKeepsWhatWasReadBeforeTheFault) {
  metrics().total_processed = 5;
  metrics().load_metrics(project());  // no row: nothing changes
  EXPECT_EQ(metrics().total_processed, 5);

  write_row("not json");
  metrics().load_metrics(project());
  EXPECT_EQ(metrics().total_processed, 5);

  // stored is a string where an object is read: total_processed and trivial_filtered are taken,
  // but ai_calls, which comes after it, is not.
  write_row(R"({"total_processed": 11, "trivial_filtered": 2, "stored": "x", "ai_calls": 4})");
  metrics().load_metrics(project());
  EXPECT_EQ(metrics().total_processed, 11);
  EXPECT_EQ(metrics().trivial_filtered, 2);
  EXPECT_EQ(metrics().ai_calls, 0);  // after the fault: untouched

  // A non-numeric threshold ends the read after total_processed has been taken, and the threshold
  // keeps its previous value, here the default.
  write_row(R"({"total_processed": 12, "thresholds": {"trivial_confidence": "high"}})");
  metrics().load_metrics(project());
  EXPECT_EQ(metrics().total_processed, 12);
  EXPECT_EQ(metrics().trivial_confidence_threshold, DEFAULT_TRIVIAL_CONFIDENCE_THRESHOLD);
}

}  // namespace
}  // namespace korvane::admission
