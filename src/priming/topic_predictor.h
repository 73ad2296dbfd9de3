// Topic prediction: which topics the user is likely to need next, from three signals of the
// pattern summaries (pattern_detector.h): the topics of the current hour (weight 0.3), topics
// that follow or accompany the recently active ones (0.4), and the most common topics (0.3).
// Summaries are cached per (project, user) for PATTERN_CACHE_TTL seconds, so a prediction
// normally reads no database. Prediction counters are process-wide and can be written to
// the project's `pmp_metrics` row.
//
// Engine-loop only. The pattern cache is project.ext<PatternCache>(), the counters
// engine.ext<PredictionMetrics>(); both change without awaiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "memory/project_reset.h"

namespace korvane::priming {

inline constexpr double W_TIME = 0.3;
inline constexpr double W_COOCCURRENCE = 0.4;
inline constexpr double W_RECENCY = 0.3;
inline constexpr int64_t PATTERN_CACHE_TTL = 600;  // seconds

// The id of the one stored metrics row (stored; must not change).
inline constexpr const char* PMP_METRICS_ROW_ID = "pmp_singleton";

struct TopicPrediction {
  std::string topic;
  double score = 0.0;  // clamped into [0, 1] when built
  std::string reason;  // the signals joined by "+", e.g. "time_pattern+recency"

  TopicPrediction(std::string topic, double score, std::string reason);
  // {topic, score rounded to three decimals, reason}
  Json to_json() const;
};

// Pattern summaries per user of one project, each with its expiry (wall clock).
class PatternCache {
 public:
  explicit PatternCache(Project&) {}
  struct Entry {
    Json patterns;
    std::chrono::system_clock::time_point expiry;
  };
  std::map<std::string, Entry> entries;
};

// The process's prediction counters.
// The predicted topic names are memory text: they go whenever a project is reset (restored,
// annihilated, here or in another process).
class PredictionMetrics {
 public:
  explicit PredictionMetrics(Engine& engine);
  ~PredictionMetrics();
  PredictionMetrics(const PredictionMetrics&) = delete;
  PredictionMetrics& operator=(const PredictionMetrics&) = delete;
  int64_t total_predictions = 0;
  int64_t predictions_used = 0;  // nothing increments it; it keeps its loaded value
  std::vector<std::string> last_predicted_topics;
  std::optional<std::string> last_refresh_at;

 private:
  ProjectResetHooks* hooks_;  // older than this object, so alive until it goes
};

// Runs the three detectors for the user and caches {usage, cooccurrence, time_topics,
// refreshed_at} for 600 seconds. A detector failure logs a warning "Pattern refresh failed:
// ..." and answers an empty object, leaving the cache as it was.
Json refresh_patterns(Project& project, const std::string& user_id);

// Up to `max_predictions` predictions, best first, from the cached (or refreshed) summaries.
// `current_hour` defaults to the engine clock's UTC hour; `recent_topics` to the first five
// common topics (an empty list given stays empty). A failed refresh answers an empty list
// and changes no counter; otherwise total_predictions grows by one.
std::vector<TopicPrediction> predict_topics(
    Project& project, const std::string& user_id, std::optional<int> current_hour = std::nullopt,
    std::optional<std::vector<std::string>> recent_topics = std::nullopt,
    int64_t max_predictions = 5);

// {total_predictions, predictions_used, last_predicted_topics, last_refresh_at, utilization}.
Json get_prediction_metrics(Engine& engine);

// Writes the `pmp_singleton` row of the project's pmp_metrics by replace. Throws SqliteError.
void persist_prediction_metrics(Project& project);

// Reads total_predictions and predictions_used back from the row; a value that is not JSON
// is ignored. Throws SqliteError.
void load_prediction_metrics(Project& project);

}  // namespace korvane::priming
