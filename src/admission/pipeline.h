// The admission pipeline: decides, for content an agent asks to keep as an episodic memory,
// whether it is dropped ("skip"), merged into an existing memory ("merge") or stored
// ("store"), and in which form. Five stages in a fixed order, cheapest first:
// classification, duplicate check, depth decision, compression and a final record. The
// caller (the remember tool) stores the result itself; a merge is performed here. Every
// outcome is counted in the self-learning metrics.
//
// Engine-loop only; callers hold the daemon's write lock, so the duplicate check, the merge
// and the caller's later store are not interleaved with other writers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/admission_action.h"
#include "base/json_writer.h"

namespace korvane {
class Project;
}  // namespace korvane

namespace korvane::admission {

// Detail level of a skip (appears in answers; must not change).
inline constexpr std::string_view kDetailNone = "none";
// Retention of a merge, in days.
inline constexpr int64_t kMergeRetentionDays = 90;
// Confidence and caller importance that separate a trivial skip from going on.
inline constexpr double kTrivialSkipConfidence = 0.8;
inline constexpr double kTrivialSkipHintCeiling = 0.8;

struct IMAPipelineResult {
  AdmissionAction action = AdmissionAction::kStore;
  std::string content;           // compressed for "store"; the input otherwise
  std::string original_content;  // the input
  double importance = 0.0;
  std::string detail_level;  // "none" (skip), "full" (merge) or the decision's level
  std::string category;
  int64_t retention_days = 0;  // 0 (skip), 90 (merge) or the decision's retention
  // The memory merged into, or the duplicate found by a skip after the duplicate check.
  std::optional<std::string> merge_target_id;
  // One record per stage that ran, in order: {"stage", "name", <the stage's own keys>}.
  Json pipeline_stages = Json::array();
  double duration_ms = 0.0;
  std::string ai_provider = "local";
  double ai_cost = 0.0;

  // {"action", "importance" (3 decimals), "detail_level", "category", "retention_days",
  //  "merge_target_id", "content_length", "original_length", "compression_ratio"
  //  (3 decimals; 1.0 for an empty input), "pipeline_stages", "duration_ms" (2 decimals),
  //  "ai_provider", "ai_cost" (6 decimals)}. The remember tool answers it under "ima".
  Json to_json() const;
};

// Runs the pipeline on `content` for `user_id` (which scopes the duplicate search) in
// `project`. `importance_hint` is the caller's importance in 0..1; `skip_ai` replaces the
// provider call by the local heuristic; `topic_tags` is accepted and not used.
// `dedup_by_meaning` false makes the duplicate check compare content hashes only (the
// remember tool compares by meaning after the store, off the request).
// The depth decision never fails. A database error in the duplicate check or the merge
// ends the run and reaches the caller (SqliteError); a failed merge leaves no count. When
// the merge target cannot be read (its key is not held or its payload does not decrypt),
// nothing is merged and the run goes on to store the content as a memory of its own.
boost::asio::awaitable<IMAPipelineResult> run(
    Project& project, std::string content,
    std::optional<std::vector<std::string>> topic_tags = std::nullopt, double importance_hint = 0.5,
    std::string user_id = "local", bool skip_ai = false, bool dedup_by_meaning = true);

}  // namespace korvane::admission
