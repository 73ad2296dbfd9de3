// Self-learning metrics of admission: running counts of what the pipeline decided and how
// recalls went, the quality figures derived from them, and three thresholds that a
// periodic tuning cycle nudges (they are reported and persisted; the pipeline stages keep
// their own fixed values). One instance per process, shared by all projects:
// get_metrics(engine). Engine-loop only; counters are updated without awaiting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace korvane {
class Engine;
class Project;
}  // namespace korvane

namespace korvane::admission {

inline constexpr double DEFAULT_TRIVIAL_CONFIDENCE_THRESHOLD = 0.6;
inline constexpr double DEFAULT_DEDUP_SIMILARITY_THRESHOLD = 0.92;
inline constexpr double DEFAULT_DEDUP_MERGE_THRESHOLD = 0.78;
inline constexpr double MIN_TRIVIAL_THRESHOLD = 0.3;
inline constexpr double MAX_TRIVIAL_THRESHOLD = 0.85;
inline constexpr double MIN_DEDUP_THRESHOLD = 0.8;
inline constexpr double MIN_MERGE_THRESHOLD = 0.6;
inline constexpr int64_t MIN_SAMPLES_FOR_TUNING = 20;
inline constexpr double LEARNING_RATE = 0.05;

// The persisted row: its id in semantic_memories, owner "system" (stored; must not change).
inline constexpr std::string_view kMetricsRowId = "ima_metrics";
inline constexpr std::string_view kMetricsRowOwner = "system";
// The metrics row carries no payload; its key reference names no key, so it decrypts to
// nothing, and it is never marked free of personal data, so no export picks it up.
inline constexpr std::string_view kMetricsRowKeyRef = "key-metrics-000000000000";

class IMAMetrics {
 public:
  explicit IMAMetrics(Engine& engine);

  int64_t total_processed = 0;
  int64_t trivial_filtered = 0;
  int64_t duplicates_skipped = 0;
  int64_t duplicates_merged = 0;
  int64_t stored_full = 0;
  int64_t stored_summary = 0;
  int64_t stored_key_only = 0;
  int64_t ai_calls = 0;
  double total_cost = 0.0;
  int64_t recalls_hit = 0;
  int64_t recalls_miss = 0;
  int64_t pmp_cache_hits = 0;
  int64_t pmp_cache_misses = 0;
  double trivial_confidence_threshold = DEFAULT_TRIVIAL_CONFIDENCE_THRESHOLD;
  double dedup_similarity_threshold = DEFAULT_DEDUP_SIMILARITY_THRESHOLD;
  double dedup_merge_threshold = DEFAULT_DEDUP_MERGE_THRESHOLD;
  int64_t tuning_count = 0;
  std::optional<std::string> last_tuned_at;

  // Derived figures.
  int64_t total_stored() const { return stored_full + stored_summary + stored_key_only; }
  double precision() const;  // recalls_hit / total_stored (may exceed 1.0), 0.0 when none
  double recall() const;     // hits / (hits + misses), 0.0 without recalls
  double f1() const;
  double filter_rate() const;   // trivial_filtered / total_processed
  double pmp_hit_rate() const;  // hits / max(hits + misses, 1)

  // Counters. `detail_level` "full", "summary" or "key_only" picks the stored counter; any
  // other level counts in none. A provider-made decision adds to ai_calls and total_cost.
  void record_store(std::string_view detail_level, bool ai_called, double cost);
  void record_trivial_filter();
  void record_duplicate_skip();
  void record_duplicate_merge();
  void record_recall_hit() { ++recalls_hit; }
  void record_recall_miss() { ++recalls_miss; }
  void record_pmp_hit() { ++pmp_cache_hits; }
  void record_pmp_miss() { ++pmp_cache_misses; }

  // The metrics document (reported by the prime tool and persisted), keys in fixed order.
  Json to_json() const;

  // One tuning cycle. Returns the adjustments made ({"trivial_confidence": {"old", "new",
  // "reason"}, "dedup_merge": ..., "dedup_similarity": ..., "pmp_note": {"utilization",
  // "reason"}}), or nullopt when there is too little data or nothing changed.
  // `prime_utilization` reads the prime cache's utilization; it may be empty or throw, and
  // the note is then left out.
  std::optional<Json> auto_tune_thresholds(const std::function<double()>& prime_utilization = {});

  // Writes the metrics document as the "ima_metrics" row of the project's semantic_memories
  // (the default project's, for the background job), replacing the previous one. Throws
  // SqliteError on a database failure. Synchronous: no transaction spans a suspension.
  void persist_metrics(Project& project);

  // Restores counters and thresholds from the project's "ima_metrics" row; no row changes
  // nothing. A document that does not parse or holds a wrong-typed member logs a warning
  // "Failed to load IMA metrics: ..." and keeps the values set before the fault. Throws
  // SqliteError when the row cannot be read (start-up logs it and goes on).
  void load_metrics(Project& project);

 private:
  std::string now_iso() const;
  Engine& engine_;
};

// The process's metrics (engine.ext<IMAMetrics>()).
IMAMetrics& get_metrics(Engine& engine);

// Start-up and the background job have no pinned project: they load and persist the
// metrics in the default project's database. Same outcomes as the members above.
void load_metrics(Engine& engine);
void persist_metrics(Engine& engine);

}  // namespace korvane::admission
