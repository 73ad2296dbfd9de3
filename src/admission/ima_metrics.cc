/*
 * Keeps an engine's admission counters and tunable thresholds, derives quality rates from them and
 * adjusts the thresholds from those rates. The record_* methods bump counters as the pipeline
 * reaches each outcome. to_json serialises the whole state, and persist_metrics stores that
 * document in the metrics row of a project's database. load_metrics reads the same shape back,
 * tolerating absent members but rejecting wrong types, and rebuilds recalls_hit from the stored
 * precision. auto_tune_thresholds acts only after MIN_SAMPLES_FOR_TUNING processed items, changes
 * thresholds in bounded steps and reports each change.
 */
#include "admission/ima_metrics.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "foundation/engine.h"
#include "memory/memory_rows.h"

namespace korvane::admission {

namespace {

// A member of a JSON object, or nullptr when absent. A non-object container fails the load,
// as reading a member of it would.
const Json* member(const Json& obj, const char* key, const char* where) {
  // The `where` label names the section in the error, for example "'stored' is not an object".
  if (!obj.is_object()) throw std::runtime_error(std::string("'") + where + "' is not an object");
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent section yields a shared empty object, so its members read as absent and take their
// defaults. A section present but not an object makes the next member() call throw.
const Json& object_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::object();
  const Json* v = member(obj, key, "metrics");
  return v ? *v : empty;
}

// An absent value gives 0. A whole-valued float such as 12.0 is accepted as 12, while 12.5 or a
// string throws. The 9e18 bound keeps the cast inside the int64 range.
int64_t to_count(const Json* v, const char* name) {
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18)
      return static_cast<int64_t>(d);
  }
  throw std::runtime_error(std::string("'") + name + "' is not a whole number");
}

// Integers are accepted and converted to double, but booleans are rejected explicitly. An absent
// value gives `fallback`.
double to_real(const Json* v, const char* name, double fallback) {
  if (!v) return fallback;
  if (v->is_number() && !v->is_boolean()) return v->get<double>();
  throw std::runtime_error(std::string("'") + name + "' is not a number");
}

}  // namespace

IMAMetrics::IMAMetrics(Engine& engine) : engine_(engine) {}

IMAMetrics& get_metrics(Engine& engine) { return engine.ext<IMAMetrics>(); }

// Both free functions act on the engine's default project only.
void load_metrics(Engine& engine) { get_metrics(engine).load_metrics(engine.default_project()); }

void persist_metrics(Engine& engine) {
  get_metrics(engine).persist_metrics(engine.default_project());
}

// Hits are divided by items stored, not by hits plus false positives. For example, 6 hits over 20
// stored gives 0.3, and with nothing stored the result is 0.0.
double IMAMetrics::precision() const {
  int64_t stored = total_stored();
  return stored > 0 ? static_cast<double>(recalls_hit) / static_cast<double>(stored) : 0.0;
}

double IMAMetrics::recall() const {
  int64_t total = recalls_hit + recalls_miss;
  return total > 0 ? static_cast<double>(recalls_hit) / static_cast<double>(total) : 0.0;
}

// Harmonic mean: p 0.3 and r 0.6 give 2·0.18/0.9 = 0.4. It is 0 when both are 0, which avoids
// division by zero.
double IMAMetrics::f1() const {
  double p = precision();
  double r = recall();
  return (p + r) > 0 ? 2 * p * r / (p + r) : 0.0;
}

double IMAMetrics::filter_rate() const {
  return total_processed > 0
             ? static_cast<double>(trivial_filtered) / static_cast<double>(total_processed)
             : 0.0;
}

// Clamping the denominator to 1 gives 0.0 when there were no lookups, instead of dividing by zero.
double IMAMetrics::pmp_hit_rate() const {
  int64_t total = std::max<int64_t>(pmp_cache_hits + pmp_cache_misses, 1);
  return static_cast<double>(pmp_cache_hits) / static_cast<double>(total);
}

// A detail level outside the three known ones still counts as processed but lands in no stored
// bucket. Cost is added only when the AI was called.
void IMAMetrics::record_store(std::string_view detail_level, bool ai_called, double cost) {
  ++total_processed;
  if (detail_level == "full") {
    ++stored_full;
  } else if (detail_level == "summary") {
    ++stored_summary;
  } else if (detail_level == "key_only") {
    ++stored_key_only;
  }
  if (ai_called) {
    ++ai_calls;
    total_cost += cost;
  }
}

void IMAMetrics::record_trivial_filter() {
  ++total_processed;
  ++trivial_filtered;
}

void IMAMetrics::record_duplicate_skip() {
  ++total_processed;
  ++duplicates_skipped;
}

void IMAMetrics::record_duplicate_merge() {
  ++total_processed;
  ++duplicates_merged;
}

// load_metrics reads this shape back, using stored.total and quality.precision to rebuild the hit
// counter.
Json IMAMetrics::to_json() const {
  Json d = Json::object();
  d["total_processed"] = total_processed;
  d["trivial_filtered"] = trivial_filtered;
  d["duplicates_skipped"] = duplicates_skipped;
  d["duplicates_merged"] = duplicates_merged;
  Json stored = Json::object();
  stored["full"] = stored_full;
  stored["summary"] = stored_summary;
  stored["key_only"] = stored_key_only;
  stored["total"] = total_stored();
  d["stored"] = std::move(stored);
  d["ai_calls"] = ai_calls;
  d["total_cost_usd"] = py_round(total_cost, 4);
  Json quality = Json::object();
  quality["precision"] = py_round(precision(), 3);
  quality["recall"] = py_round(recall(), 3);
  quality["f1"] = py_round(f1(), 3);
  d["quality"] = std::move(quality);
  Json pmp = Json::object();
  pmp["cache_hits"] = pmp_cache_hits;
  pmp["cache_misses"] = pmp_cache_misses;
  pmp["hit_rate"] = py_round(pmp_hit_rate(), 3);
  d["pmp"] = std::move(pmp);
  d["filter_rate"] = py_round(filter_rate(), 3);
  Json thresholds = Json::object();
  thresholds["trivial_confidence"] = py_round(trivial_confidence_threshold, 3);
  thresholds["dedup_similarity"] = py_round(dedup_similarity_threshold, 3);
  thresholds["dedup_merge"] = py_round(dedup_merge_threshold, 3);
  d["thresholds"] = std::move(thresholds);
  Json tuning = Json::object();
  tuning["count"] = tuning_count;
  tuning["last_tuned_at"] = last_tuned_at ? Json(*last_tuned_at) : Json(nullptr);
  d["tuning"] = std::move(tuning);
  return d;
}

std::string IMAMetrics::now_iso() const {
  return iso_format(DateTime::from_system(engine_.clock().wall_now()));
}

std::optional<Json> IMAMetrics::auto_tune_thresholds(
    const std::function<double()>& prime_utilization) {
  if (total_processed < MIN_SAMPLES_FOR_TUNING) return std::nullopt;

  const std::string now = now_iso();
  const double p = precision();
  const double r = recall();
  const int64_t stored = total_stored();
  Json adjustments = Json::object();

  // No entry is recorded when the new value equals the old one. So a threshold already held at its
  // bound by min/max produces no adjustment and does not count as a tuning cycle.
  auto adjust = [&](const char* key, double& threshold, double next, std::string reason) {
    if (next == threshold) return;
    Json entry = Json::object();
    entry["old"] = threshold;
    entry["new"] = next;
    entry["reason"] = std::move(reason);
    adjustments[key] = std::move(entry);
    threshold = next;
  };

  // The two trivial-filter rules exclude each other. Low precision with high recall raises the
  // threshold by LEARNING_RATE; low recall with high precision lowers it.
  if (stored > 10) {
    if (p < 0.5 && r > 0.6) {
      adjust("trivial_confidence", trivial_confidence_threshold,
             std::min(trivial_confidence_threshold + LEARNING_RATE, MAX_TRIVIAL_THRESHOLD),
             "low precision (" + py_format_fixed(p, 2) + "), increasing filter threshold");
    } else if (r < 0.3 && p > 0.5) {
      adjust("trivial_confidence", trivial_confidence_threshold,
             std::max(trivial_confidence_threshold - LEARNING_RATE, MIN_TRIVIAL_THRESHOLD),
             "low recall (" + py_format_fixed(r, 2) + "), decreasing filter threshold");
    }
  }

  // For example, 50 processed with 15 skipped and 6 merged gives a rate of 0.42. That lowers the
  // merge threshold by half the learning rate, down to MIN_MERGE_THRESHOLD.
  if (total_processed > 30) {
    const double dup_rate = static_cast<double>(duplicates_skipped + duplicates_merged) /
                            static_cast<double>(total_processed);
    if (dup_rate > 0.4) {
      adjust("dedup_merge", dedup_merge_threshold,
             std::max(dedup_merge_threshold - LEARNING_RATE * 0.5, MIN_MERGE_THRESHOLD),
             "high dup rate (" + py_format_fixed(dup_rate, 2) + "), relaxing merge threshold");
    } else if (dup_rate < 0.05 && stored > 50) {
      adjust("dedup_similarity", dedup_similarity_threshold,
             std::max(dedup_similarity_threshold - LEARNING_RATE * 0.3, MIN_DEDUP_THRESHOLD),
             "very low dup rate (" + py_format_fixed(dup_rate, 2) +
                 "), lowering similarity threshold");
    }
  }

  // This only adds an advisory note and changes no threshold. It needs at least 10 cache lookups
  // and a callback.
  if (pmp_cache_hits + pmp_cache_misses >= 10 && prime_utilization) {
    try {
      double utilization = prime_utilization();
      if (utilization < 0.1) {
        Json note = Json::object();
        note["utilization"] = py_round(utilization, 3);
        note["reason"] = "low PMP utilization — predictions may need improvement";
        adjustments["pmp_note"] = std::move(note);
      }
    } catch (const std::exception&) {
      // The note is advisory; an unreadable utilization leaves it out.
    }
  }

  // A cycle counts when anything was recorded, including a pmp_note alone with no threshold moved.
  if (adjustments.empty()) return std::nullopt;
  ++tuning_count;
  last_tuned_at = now;
  named_logger<"korvane.ima.self_learning">()->info(
      "IMA self-learning: tuned {} thresholds (cycle #{})", adjustments.size(), tuning_count);
  for (const auto& item : adjustments.items()) {
    const std::string& key = item.key();
    const Json& entry = item.value();
    // Only threshold entries carry "old"; the pmp note is logged by its reason alone.
    if (entry.contains("old")) {
      named_logger<"korvane.ima.self_learning">()->info(
          "  {}: {} → {} ({})", key, py_format_fixed(entry["old"].get<double>(), 3),
          py_format_fixed(entry["new"].get<double>(), 3), entry["reason"].get<std::string>());
    } else {
      named_logger<"korvane.ima.self_learning">()->info("  {}: {}", key,
                                                        entry["reason"].get<std::string>());
    }
  }
  return adjustments;
}

// The row under kMetricsRowId is replaced with the current to_json document, stamped with the
// wall-clock time, inside one transaction.
void IMAMetrics::persist_metrics(Project& project) {
  const std::string now = now_iso();
  Db& db = project.db();
  Transaction tx(db);
  rows::replace_metrics_row(db, kMetricsRowId, kMetricsRowOwner, kMetricsRowKeyRef,
                            py_dumps(to_json()), now);
  tx.commit();
  named_logger<"korvane.ima.self_learning">()->debug("IMA metrics persisted");
}

void IMAMetrics::load_metrics(Project& project) {
  // The outer optional says whether the row exists and the inner one whether its text is non-null.
  // A missing row leaves every member untouched, while a null text throws below and is logged as a
  // warning.
  const auto stored = rows::read_pattern_description(project.db(), kMetricsRowId);
  if (!stored) return;
  const std::optional<std::string>& text = *stored;
  try {
    Json data;
    if (!text || !py_loads(*text, data)) throw std::runtime_error("metrics row is not JSON");
    if (!data.is_object()) throw std::runtime_error("metrics document is not an object");
    // Members are applied one by one so that a fault keeps what was read before it.
    total_processed = to_count(member(data, "total_processed", "metrics"), "total_processed");
    trivial_filtered = to_count(member(data, "trivial_filtered", "metrics"), "trivial_filtered");
    duplicates_skipped =
        to_count(member(data, "duplicates_skipped", "metrics"), "duplicates_skipped");
    duplicates_merged = to_count(member(data, "duplicates_merged", "metrics"), "duplicates_merged");
    const Json& stored_counts = object_or_empty(data, "stored");
    stored_full = to_count(member(stored_counts, "full", "stored"), "stored.full");
    stored_summary = to_count(member(stored_counts, "summary", "stored"), "stored.summary");
    stored_key_only = to_count(member(stored_counts, "key_only", "stored"), "stored.key_only");
    ai_calls = to_count(member(data, "ai_calls", "metrics"), "ai_calls");
    total_cost = to_real(member(data, "total_cost_usd", "metrics"), "total_cost_usd", 0.0);
    const Json& thresholds = object_or_empty(data, "thresholds");
    trivial_confidence_threshold =
        to_real(member(thresholds, "trivial_confidence", "thresholds"),
                "thresholds.trivial_confidence", DEFAULT_TRIVIAL_CONFIDENCE_THRESHOLD);
    dedup_similarity_threshold =
        to_real(member(thresholds, "dedup_similarity", "thresholds"), "thresholds.dedup_similarity",
                DEFAULT_DEDUP_SIMILARITY_THRESHOLD);
    dedup_merge_threshold = to_real(member(thresholds, "dedup_merge", "thresholds"),
                                    "thresholds.dedup_merge", DEFAULT_DEDUP_MERGE_THRESHOLD);
    const Json& tuning = object_or_empty(data, "tuning");
    tuning_count = to_count(member(tuning, "count", "tuning"), "tuning.count");
    const Json* tuned_at = member(tuning, "last_tuned_at", "tuning");
    if (!tuned_at || tuned_at->is_null()) {
      last_tuned_at.reset();
    } else if (tuned_at->is_string()) {
      last_tuned_at = tuned_at->get<std::string>();
    } else {
      throw std::runtime_error("'tuning.last_tuned_at' is not a text");
    }
    // The recall counters are rebuilt from the stored precision; misses restart at zero.
    const Json& quality = object_or_empty(data, "quality");
    double stored_precision =
        to_real(member(quality, "precision", "quality"), "quality.precision", 0.0);
    int64_t stored_total = to_count(member(stored_counts, "total", "stored"), "stored.total");
    // For example, precision 0.25 with 40 stored gives 10 hits. Precision was saved rounded to
    // three decimals and is truncated here: 0.333 × 30 = 9.99 gives 9. A stored total of 0
    // multiplies by 1.
    double hits = stored_precision * static_cast<double>(stored_total != 0 ? stored_total : 1);
    if (!std::isfinite(hits) || std::fabs(hits) >= 9.0e18)
      throw std::runtime_error("'quality.precision' is out of range");
    recalls_hit = static_cast<int64_t>(std::trunc(hits));
    recalls_miss = 0;
    // The stored F1 is only logged; it is recomputed from the counters whenever it is needed.
    double stored_f1 = to_real(member(quality, "f1", "quality"), "quality.f1", 0.0);
    named_logger<"korvane.ima.self_learning">()->info(
        "IMA metrics loaded: {} processed, F1={}, thresholds: trivial={}, dedup={}, merge={}, "
        "tuning cycles={}",
        total_processed, py_format_fixed(stored_f1, 3),
        py_format_fixed(trivial_confidence_threshold, 3),
        py_format_fixed(dedup_similarity_threshold, 3), py_format_fixed(dedup_merge_threshold, 3),
        tuning_count);
  } catch (const std::exception& e) {
    // Any fault, including a malformed document, is logged and swallowed, so startup continues
    // with whatever members were read before the fault.
    named_logger<"korvane.ima.self_learning">()->warn("Failed to load IMA metrics: {}", e.what());
  }
}

}  // namespace korvane::admission
