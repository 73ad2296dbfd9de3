/*
 * Runs one piece of content through the admission stages as a coroutine and returns what the
 * caller should do with it. Each stage that runs appends a record to pipeline_stages. The run can
 * end early at three points: a confident trivial skip, a duplicate skip, or a successful merge.
 * Otherwise the depth decision and compression run and the result is a store. Exactly one metrics
 * counter is bumped per finished outcome. Timing is measured only on the store path, so skip and
 * merge results keep duration_ms at 0.
 */
#include "admission/pipeline.h"

#include <algorithm>
#include <utility>

#include "admission/compressor.h"
#include "admission/dedup.h"
#include "admission/depth_decision.h"
#include "admission/ima_metrics.h"
#include "admission/triviality_classifier.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/text.h"
#include "foundation/engine.h"

namespace korvane::admission {

namespace {

// The stage number and name are written first, then the stage's own keys are copied over them, so
// a stage field named "stage" or "name" would replace them.
Json stage_record(int stage, std::string_view name, const Json& fields) {
  Json record = Json::object();
  record["stage"] = stage;
  record["name"] = name;
  for (const auto& item : fields.items()) record[item.key()] = item.value();
  return record;
}

}  // namespace

Json IMAPipelineResult::to_json() const {
  // Lengths are in code points, not bytes. Example: a 400-character input compressed to 120
  // characters gives a ratio of 0.3. An empty input gives 1.0 rather than dividing by zero.
  const size_t content_length = cp_len(content);
  const size_t original_length = cp_len(original_content);
  Json d = Json::object();
  d["action"] = to_string(action);
  d["importance"] = py_round(importance, 3);
  d["detail_level"] = detail_level;
  d["category"] = category;
  d["retention_days"] = retention_days;
  d["merge_target_id"] = merge_target_id ? Json(*merge_target_id) : Json(nullptr);
  d["content_length"] = content_length;
  d["original_length"] = original_length;
  d["compression_ratio"] =
      original_length > 0
          ? py_round(static_cast<double>(content_length) / static_cast<double>(original_length), 3)
          : 1.0;
  d["pipeline_stages"] = pipeline_stages;
  d["duration_ms"] = py_round(duration_ms, 2);
  d["ai_provider"] = ai_provider;
  d["ai_cost"] = py_round(ai_cost, 6);
  return d;
}

boost::asio::awaitable<IMAPipelineResult> run(Project& project, std::string content,
                                              std::optional<std::vector<std::string>> topic_tags,
                                              double importance_hint, std::string user_id,
                                              bool skip_ai, bool dedup_by_meaning) {
  Engine& engine = project.engine();
  IMAMetrics& metrics = get_metrics(engine);
  const double start = engine.clock().monotonic_seconds();

  IMAPipelineResult result;
  // Copied before any stage runs, so the result always carries the untouched input whatever the
  // outcome.
  result.original_content = content;

  // Stage 1: classification.
  const ClassificationResult classification = classify(content);
  result.pipeline_stages.push_back(stage_record(1, "classification", classification.to_json()));

  // All three conditions must hold. Confidence 0.9 with a hint of 0.5 skips; the same with a hint
  // of 0.8 goes on. A skip here never reaches the duplicate check or a provider, so it costs no AI
  // call.
  if (classification.is_trivial && classification.confidence >= kTrivialSkipConfidence &&
      importance_hint < kTrivialSkipHintCeiling) {
    metrics.record_trivial_filter();
    named_logger<"korvane.ima.pipeline">()->info("IMA pipeline: SKIP (trivial, confidence={})",
                                                 py_float_repr(classification.confidence));
    result.action = AdmissionAction::kSkip;
    result.content = content;
    result.importance = 0.0;
    result.detail_level = kDetailNone;
    result.category = kCategoryTrivial;
    result.retention_days = 0;
    co_return result;
  }

  // Takes the higher of the caller's and the classifier's estimate, e.g. hints of 0.5 and 0.7 give
  // 0.7.
  double importance = std::max(importance_hint, classification.importance_hint);
  std::string category = classification.category;

  // Stage 2: duplicate check. Awaitables are named before co_await: temporaries with
  // destructors inside a co_await expression are mishandled by this compiler.
  auto dedup_call = check_duplicate(project, content, user_id, dedup_by_meaning);
  const DedupResult dedup = co_await std::move(dedup_call);
  result.pipeline_stages.push_back(stage_record(2, "dedup", dedup.to_json()));

  if (dedup.action == AdmissionAction::kSkip) {
    metrics.record_duplicate_skip();
    named_logger<"korvane.ima.pipeline">()->info("IMA pipeline: SKIP (duplicate of {})",
                                                 dedup.duplicate_id.value_or("None"));
    result.action = AdmissionAction::kSkip;
    result.content = content;
    result.importance = 0.0;
    result.detail_level = kDetailNone;
    result.category = category;
    result.retention_days = 0;
    result.merge_target_id = dedup.duplicate_id;
    co_return result;
  }

  // A merge verdict without an id falls through to the depth decision and is stored like new
  // content.
  if (dedup.action == AdmissionAction::kMerge && dedup.duplicate_id) {
    auto merge_call = merge_memories(project, *dedup.duplicate_id, content);
    std::optional<std::string> merged_into = co_await std::move(merge_call);
    // An empty result means the target could not be read. The duplicate-merge counter is then not
    // bumped, and the run continues to store.
    if (merged_into) {
      metrics.record_duplicate_merge();
      named_logger<"korvane.ima.pipeline">()->info("IMA pipeline: MERGE into {}", *merged_into);
      result.action = AdmissionAction::kMerge;
      result.content = content;
      result.importance = importance;
      result.detail_level = kDetailFull;
      result.category = category;
      result.retention_days = kMergeRetentionDays;
      result.merge_target_id = std::move(merged_into);
      co_return result;
    }
    // The target's text could not be read: overwriting it would lose it, so the content
    // is kept as a memory of its own instead.
    named_logger<"korvane.ima.pipeline">()->warn(
        "IMA pipeline: memory {} cannot be read for a merge; storing separately",
        *dedup.duplicate_id);
  }

  // Stage 3: depth decision.
  DepthDecision decision;
  // The local heuristic is called directly without awaiting, so a skip_ai run suspends only in the
  // duplicate check and merge.
  if (skip_ai) {
    decision = _local_depth_decision(content, category, importance);
  } else {
    auto decision_call = get_depth_decision(engine, content, category, importance);
    decision = co_await std::move(decision_call);
  }
  result.pipeline_stages.push_back(stage_record(3, "depth_decision", decision.to_json()));

  // Importance can only rise here. For example, 0.7 from earlier stages against a decision of 0.6
  // stays 0.7.
  const double final_importance = std::max(importance, decision.importance);
  // A provider's category replaces the classifier's; a local decision keeps the classifier's
  // category.
  const std::string final_category =
      decision.provider != kProviderLocal ? decision.category : category;

  // Stage 4: compression.
  CompressedContent compressed =
      compress(content, decision.detail_level, decision.summary, decision.key_points);
  result.pipeline_stages.push_back(stage_record(4, "compression", compressed.to_json()));

  // Covers stages 1 to 4 including any provider wait, measured before the metrics update and the
  // log line.
  const double duration_ms = (engine.clock().monotonic_seconds() - start) * 1000.0;
  // Only a non-local provider counts as an AI call; its estimated cost is added to the running
  // total.
  metrics.record_store(decision.detail_level, decision.provider != kProviderLocal,
                       decision.cost_estimate);

  // Stage 5: ready to store.
  Json ready = Json::object();
  ready["final_importance"] = py_round(final_importance, 3);
  ready["final_category"] = final_category;
  ready["retention_days"] = decision.retention_days;
  result.pipeline_stages.push_back(stage_record(5, "ready_to_store", ready));

  named_logger<"korvane.ima.pipeline">()->info(
      "IMA pipeline: STORE ({}) — importance={}, category={}, compression={}, provider={}, "
      "duration={}ms",
      decision.detail_level, py_format_fixed(final_importance, 2), final_category,
      py_format_fixed(compressed.compression_ratio, 2), decision.provider,
      py_format_fixed(duration_ms, 1));

  result.action = AdmissionAction::kStore;
  // The stored content is the compressed text, while original_content still holds the input.
  result.content = std::move(compressed.content);
  result.importance = final_importance;
  result.detail_level = decision.detail_level;
  result.category = final_category;
  result.retention_days = decision.retention_days;
  result.duration_ms = duration_ms;
  result.ai_provider = decision.provider;
  result.ai_cost = decision.cost_estimate;
  co_return result;
}

}  // namespace korvane::admission
