/*
 * Dispatches the priming tool's "action" argument to one of four branches. Each branch answers one
 * JSON object through json_result, and all of them act for the fixed local user. "prime" primes by
 * profile when no hint is given and for the context otherwise. "status" combines settings, the
 * live cache check and pmp counters taken from the admission metrics. "patterns" passes
 * detect_usage_patterns through unchanged. "predict" brings topic co-occurrence up to date before
 * predicting to the configured depth.
 */
#include "tools/prime.h"

#include "admission/ima_metrics.h"
#include "base/pyfmt.h"
#include "priming/pattern_detector.h"
#include "priming/prime_cache.h"
#include "priming/topic_cooccurrence.h"
#include "priming/topic_predictor.h"
#include "tools/local_identity.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// Reads one counter from the "pmp" object of the metrics JSON. It answers 0 when that object is
// absent or not an object, or when the key is missing; otherwise the stored value passes through
// unchanged, so "hit_rate" keeps whatever numeric form the metrics gave it.
Json pmp_counter(const Json& metrics, const char* key) {
  auto pmp = metrics.find("pmp");
  if (pmp == metrics.end() || !pmp->is_object()) return 0;
  auto it = pmp->find(key);
  return it == pmp->end() ? Json(0) : *it;
}

}  // namespace

asio::awaitable<ToolResult> handle_prime(Engine& engine, Project& project, const Json& arguments) {
  const Settings& settings = engine.get_settings();
  // A missing action defaults to "prime", so an empty argument object primes by profile.
  std::string action = tool_args::text(arguments, "action", "prime");

  if (action == "prime") {
    std::string hint = tool_args::text(arguments, "context_hint", "");
    priming::PrimingResult r;
    // An empty context_hint counts as no hint: the user is primed by profile with the manual
    // trigger, and the answer's context_hint is null rather than an empty string.
    if (hint.empty()) {
      r = co_await priming::prime_for_user(project, kLocalUser, priming::TRIGGER_MANUAL);
    } else {
      r = co_await priming::prime_for_context(project, kLocalUser, hint);
    }
    co_return json_result(Json{{"primed", r.primed},
                               {"episodic_count", r.episodic_count},
                               {"semantic_count", r.semantic_count},
                               {"total_primed", r.total_primed},
                               {"from_cache", r.from_cache},
                               {"trigger", r.trigger},
                               {"context_hint", hint.empty() ? Json(nullptr) : Json(hint)}});
  }
  if (action == "status") {
    Json metrics = admission::get_metrics(engine).to_json();
    co_return json_result(Json{{"enabled", settings.pmp_enabled},
                               {"cache_active", priming::check_if_primed(project, kLocalUser)},
                               {"cache_ttl_seconds", settings.pmp_cache_ttl},
                               {"auto_prime_on_recall", settings.pmp_auto_prime_on_recall},
                               {"background_prime", settings.pmp_background_prime},
                               {"cache_hits", pmp_counter(metrics, "cache_hits")},
                               {"cache_misses", pmp_counter(metrics, "cache_misses")},
                               {"hit_rate", pmp_counter(metrics, "hit_rate")},
                               {"utilization", py_round(priming::get_prime_utilization(engine), 3)},
                               {"relevance_threshold", settings.pmp_relevance_threshold},
                               {"prediction_depth", settings.pmp_prediction_depth}});
  }
  if (action == "patterns") {
    co_return json_result(priming::detect_usage_patterns(project, kLocalUser));
  }
  if (action == "predict") {
    // The catch-up is awaited before predict_topics runs, so the prediction reads the
    // co-occurrence counts as they stand after it.
    co_await priming::catch_up_cooccurrence(project);
    std::vector<priming::TopicPrediction> predictions = priming::predict_topics(
        project, kLocalUser, std::nullopt, std::nullopt, settings.pmp_prediction_depth);
    Json list = Json::array();
    for (const auto& p : predictions) list.push_back(p.to_json());
    // "count" is the number of predictions, which always equals the length of the list sent beside
    // it.
    co_return json_result(Json{{"predictions", std::move(list)},
                               {"count", predictions.size()},
                               {"metrics", priming::get_prediction_metrics(engine)}});
  }
  // Action names are compared exactly, so a differently cased name such as "Prime" also ends here.
  co_return error_result("Unknown action: " + action +
                         ". Use 'prime', 'status', 'patterns', or 'predict'.");
}

}  // namespace korvane
