/*
 * Predicts which topics a user will bring up next and keeps process-wide prediction metrics.
 * predict_topics takes the user's patterns from PatternCache, or has refresh_patterns run the
 * usage, co-occurrence and time detectors and cache their result for PATTERN_CACHE_TTL seconds. It
 * scores topics by the current hour, by co-occurrence with recent topics and by usage frequency,
 * then records what it predicted in PredictionMetrics. Those metrics can be reported, written to
 * the pmp_metrics row and read back from it.
 */
#include "priming/topic_predictor.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "priming/pattern_detector.h"
#include "priming/prime_cache.h"

namespace korvane::priming {

namespace {

std::string now_iso(Engine& engine) {
  return iso_format(DateTime::from_system(engine.clock().wall_now()));
}

// Missing keys and non-objects read as an empty array, so callers can take size() and loop over
// detector output unchecked.
const Json& member(const Json& object, const char* key) {
  static const Json empty_array = Json::array();
  if (!object.is_object()) return empty_array;
  auto it = object.find(key);
  return it == object.end() ? empty_array : *it;
}

const Json& field(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

double number_of(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The hour's list, found by the integer hour or its decimal text (a JSON round trip turns
// the integer keys into texts; this engine keeps them as texts throughout).
const Json& hour_list(const Json& hour_topics, int hour) {
  static const Json empty_array = Json::array();
  if (!hour_topics.is_object()) return empty_array;
  auto it = hour_topics.find(std::to_string(hour));
  return it == hour_topics.end() ? empty_array : *it;
}

// Scores keyed by first scoring, with their reasons in order.
class Scoreboard {
 public:
  // A topic keeps its first-scored position and sums its gains; each gain appends its reason, so
  // two co-occurrence rows for one topic leave "cooccurrence" twice.
  void add(const std::string& topic, double gain, const char* reason) {
    auto [it, fresh] = index_.try_emplace(topic, rows_.size());
    if (fresh) rows_.push_back({topic, 0.0, {}});
    Row& row = rows_[it->second];
    row.score += gain;
    row.reasons.push_back(reason);
  }
  struct Row {
    std::string topic;
    double score;
    std::vector<std::string> reasons;
  };
  // The stable sort orders by total score, highest first, keeping tied topics in first-scored
  // order.
  std::vector<Row> ranked() const {
    std::vector<Row> out = rows_;
    std::stable_sort(out.begin(), out.end(),
                     [](const Row& a, const Row& b) { return a.score > b.score; });
    return out;
  }

 private:
  std::vector<Row> rows_;
  std::map<std::string, size_t> index_;
};

}  // namespace

// The score is clamped to [0, 1], so summed weights above 1 report as 1.
TopicPrediction::TopicPrediction(std::string t, double s, std::string r)
    : topic(std::move(t)), score(std::clamp(s, 0.0, 1.0)), reason(std::move(r)) {}

Json TopicPrediction::to_json() const {
  return Json{{"topic", topic}, {"score", py_round(score, 3)}, {"reason", reason}};
}

// Registers a project-reset hook that forgets the last predicted topics; the destructor removes it
// again.
PredictionMetrics::PredictionMetrics(Engine& engine) : hooks_(&engine.ext<ProjectResetHooks>()) {
  hooks_->add(this, [this](Project&) { last_predicted_topics.clear(); });
}

PredictionMetrics::~PredictionMetrics() { hooks_->remove(this); }

Json refresh_patterns(Project& project, const std::string& user_id) {
  Engine& engine = project.engine();
  Json usage, cooccurrence, time_topics;
  // Any detector failure abandons the refresh: nothing is cached and last_refresh_at keeps its
  // value.
  try {
    usage = detect_usage_patterns(project, user_id);
    cooccurrence = detect_topic_cooccurrence(project, user_id);
    time_topics = detect_time_topic_patterns(project, user_id);
  } catch (const std::exception& e) {
    named_logger<"korvane.pmp.predictor">()->warn("Pattern refresh failed: {}", e.what());
    return Json::object();
  }
  std::string refreshed_at = now_iso(engine);
  Json patterns{{"usage", usage},
                {"cooccurrence", cooccurrence},
                {"time_topics", time_topics},
                {"refreshed_at", refreshed_at}};
  project.ext<PatternCache>().entries.insert_or_assign(
      user_id, PatternCache::Entry{
                   patterns, engine.clock().wall_now() + std::chrono::seconds(PATTERN_CACHE_TTL)});
  engine.ext<PredictionMetrics>().last_refresh_at = refreshed_at;
  named_logger<"korvane.pmp.predictor">()->debug(
      "Patterns refreshed: {} common topics, {} co-occurrences, {} hours",
      member(usage, "common_topics").size(), member(cooccurrence, "cooccurrences").size(),
      member(time_topics, "hour_topics").size());
  return patterns;
}

std::vector<TopicPrediction> predict_topics(Project& project, const std::string& user_id,
                                            std::optional<int> current_hour,
                                            std::optional<std::vector<std::string>> recent_topics,
                                            int64_t max_predictions) {
  Engine& engine = project.engine();
  auto& entries = project.ext<PatternCache>().entries;
  Json patterns;
  auto it = entries.find(user_id);
  // An entry is live while now <= expiry; an expired one is erased first, so none remains after a
  // failed refresh.
  if (it != entries.end() && engine.clock().wall_now() <= it->second.expiry) {
    patterns = it->second.patterns;
  } else {
    if (it != entries.end()) entries.erase(it);
    patterns = refresh_patterns(project, user_id);
    // Only a failed refresh yields an empty object (a successful one has four keys); nothing is
    // predicted and the metrics stay untouched.
    if (patterns.empty()) return {};
  }
  const Json& usage = member(patterns, "usage");
  const Json& common = member(usage, "common_topics");
  const Json& cooccurrences = member(member(patterns, "cooccurrence"), "cooccurrences");
  const Json& hour_topics = member(member(patterns, "time_topics"), "hour_topics");

  if (!current_hour) {
    auto now = engine.engine_clock().get_current_time();
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Hour of day from seconds since the clock's epoch, brought into 0..23 for times before it:
    // -3601 s gives -1, then 23.
    current_hour = static_cast<int>(((seconds / 3600) % 24 + 24) % 24);
  }
  std::vector<std::string> recent;
  if (recent_topics) {
    recent = std::move(*recent_topics);
  } else {
    // Without given recent topics, the five most common ones stand in.
    for (size_t i = 0; i < common.size() && i < 5; ++i)
      recent.push_back(text_of(field(common[i], "topic")));
  }
  auto is_recent = [&](const std::string& t) {
    return std::find(recent.begin(), recent.end(), t) != recent.end();
  };

  Scoreboard board;
  const Json& hour = hour_list(hour_topics, *current_hour);
  if (!hour.empty()) {
    double m = 0.0;
    for (const Json& row : hour) m = std::max(m, number_of(field(row, "count")));
    // Each hour topic gains W_TIME scaled by its count over the hour's top count: counts 4 and 2
    // give W_TIME and W_TIME / 2; an hour whose counts are all 0 adds nothing.
    if (m > 0.0)
      for (const Json& row : hour) {
        board.add(text_of(field(row, "topic")), number_of(field(row, "count")) / m * W_TIME,
                  "time_pattern");
      }
  }
  if (!cooccurrences.empty() && !recent.empty()) {
    double m = 0.0;
    for (const Json& row : cooccurrences) m = std::max(m, number_of(field(row, "count")));
    for (const Json& row : cooccurrences) {
      std::string a = text_of(field(row, "topic_a")), b = text_of(field(row, "topic_b"));
      std::string predicted;
      // A pair predicts its other topic when one side is recent; when both are, the predicted side
      // is recent too and the pair adds nothing.
      if (is_recent(a)) {
        predicted = b;
      } else if (is_recent(b)) {
        predicted = a;
      }
      if (!predicted.empty() && !is_recent(predicted)) {
        board.add(predicted, number_of(field(row, "count")) / m * W_COOCCURRENCE, "cooccurrence");
      }
    }
  }
  // Common topics gain W_RECENCY scaled by frequency over the highest frequency, whether or not
  // they are also recent.
  if (!common.empty()) {
    double m = 0.0;
    for (const Json& row : common) m = std::max(m, number_of(field(row, "frequency")));
    for (const Json& row : common) {
      board.add(text_of(field(row, "topic")), number_of(field(row, "frequency")) / m * W_RECENCY,
                "recency");
    }
  }

  std::vector<TopicPrediction> out;
  for (auto& row : board.ranked()) {
    if (static_cast<int64_t>(out.size()) >= max_predictions) break;
    // Reasons join with "+", such as "time_pattern+recency" for a topic scored by the hour and by
    // frequency.
    out.emplace_back(row.topic, row.score, py_join(row.reasons, "+"));
  }
  PredictionMetrics& metrics = engine.ext<PredictionMetrics>();
  // Every prediction that got patterns counts, even one returning no topics, and replaces the last
  // predicted list.
  ++metrics.total_predictions;
  metrics.last_predicted_topics.clear();
  for (const auto& p : out) metrics.last_predicted_topics.push_back(p.topic);
  return out;
}

Json get_prediction_metrics(Engine& engine) {
  PredictionMetrics& m = engine.ext<PredictionMetrics>();
  // last_refresh_at stays null until a refresh succeeds, since loading does not restore it;
  // utilization is rounded to three places.
  return Json{{"total_predictions", m.total_predictions},
              {"predictions_used", m.predictions_used},
              {"last_predicted_topics", m.last_predicted_topics},
              {"last_refresh_at", m.last_refresh_at ? Json(*m.last_refresh_at) : Json(nullptr)},
              {"utilization", py_round(get_prime_utilization(engine), 3)}};
}

void persist_prediction_metrics(Project& project) {
  Engine& engine = project.engine();
  PredictionMetrics& m = engine.ext<PredictionMetrics>();
  std::string updated_at = now_iso(engine);
  Json doc{{"total_predictions", m.total_predictions},
           {"predictions_used", m.predictions_used},
           {"last_predicted_topics", m.last_predicted_topics},
           {"last_refresh_at", m.last_refresh_at ? Json(*m.last_refresh_at) : Json(nullptr)},
           {"utilization", py_round(get_prime_utilization(engine), 3)},
           {"updated_at", updated_at}};
  Db& db = project.db();
  // The one row keyed PMP_METRICS_ROW_ID is replaced in a transaction; the whole document goes
  // into last_patterns_json, the column load_prediction_metrics reads back.
  Transaction tx(db);
  db.run(
      "INSERT OR REPLACE INTO pmp_metrics (id, total_primes, predictions_made, "
      "avg_prime_latency_ms, last_patterns_json, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      PMP_METRICS_ROW_ID, m.predictions_used, m.total_predictions, 0.0, py_dumps(doc), updated_at);
  tx.commit();
  named_logger<"korvane.pmp.predictor">()->debug("PMP prediction metrics persisted");
}

void load_prediction_metrics(Project& project) {
  auto st = project.db().prepare("SELECT last_patterns_json FROM pmp_metrics WHERE id = ?");
  st.bind_all(PMP_METRICS_ROW_ID);
  // No row, an empty or unparsable text, or a non-object leaves the metrics unchanged.
  if (!st.step()) return;
  auto text = st.text_opt(0);
  if (!text || text->empty()) return;
  Json doc;
  if (!py_loads(*text, doc) || !doc.is_object()) return;
  // Only integer values are taken; a missing or non-integer key restores 0.
  auto count = [&](const char* key) -> int64_t {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  PredictionMetrics& m = project.engine().ext<PredictionMetrics>();
  // Only the two counts are restored; last_predicted_topics and last_refresh_at are left as they
  // are.
  m.total_predictions = count("total_predictions");
  m.predictions_used = count("predictions_used");
  named_logger<"korvane.pmp.predictor">()->info("PMP metrics loaded: {} predictions made",
                                                m.total_predictions);
}

}  // namespace korvane::priming
