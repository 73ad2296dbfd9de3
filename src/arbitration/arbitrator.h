// Conflict arbitration between the memories of one recall: pairs from different tiers that
// talk about the same thing (word overlap) and disagree (keyword sentiment) or describe one
// subject at different times are classified and resolved, and one explanation and one
// unified context text are built for the agent. Stores nothing. Engine-loop only (it
// publishes on the event bus).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "memory/memory_records.h"

namespace korvane {

class Engine;

// Stored in receipts and answers: the texts must not change.
enum class ConflictType { kContradiction, kTension, kTemporalSequence };
const char* conflict_type_value(ConflictType t);

struct Conflict {
  ConflictType conflict_type;
  std::string description;
  std::vector<std::string> tiers_involved;
  std::string memory_a_id, memory_a_tier, memory_a_content;
  std::string memory_b_id, memory_b_tier, memory_b_content;
  double similarity_score = 0.0;
  Json to_json() const;
};

struct TierWeights {
  double working;
  double episodic;
  double semantic;
  Json to_json() const;
};

struct ArbitrationResult {
  int conflicts_detected = 0;
  std::vector<Conflict> conflicts;
  std::string resolution_strategy = "none";
  std::optional<std::string> winner_tier;
  std::string unified_context;
  std::string explanation;
  std::optional<TierWeights> tier_weights;  // empty map when unset
  Json to_json() const;
};

// The weight row of a task context; unknown contexts use the "general" row.
TierWeights get_tier_weights(const std::string& task_context);

// "positive", "negative" or "neutral" by keyword counts in the lower-cased text.
std::string sentiment_of(const std::string& text);
// Jaccard overlap of the distinct lower-cased whitespace tokens; 0.0 when either is empty.
double word_overlap(const std::string& a, const std::string& b);

std::vector<Conflict> detect_conflicts(const std::vector<WorkingMemory>& working,
                                       const std::vector<EpisodicMemory>& episodic,
                                       const std::vector<SemanticMemory>& semantic);

// Resolves the conflicts, publishes "arbitration_occurred" when there is at least one,
// and logs the outcome. `engine` may be null (no event is published then).
ArbitrationResult resolve(Engine* engine, const std::vector<Conflict>& conflicts,
                          const std::string& task_context,
                          const std::vector<WorkingMemory>& working,
                          const std::vector<EpisodicMemory>& episodic,
                          const std::vector<SemanticMemory>& semantic);

// detect_conflicts followed by resolve.
ArbitrationResult arbitrate(Engine* engine, const std::vector<WorkingMemory>& working,
                            const std::vector<EpisodicMemory>& episodic,
                            const std::vector<SemanticMemory>& semantic,
                            const std::string& task_context = "general");

}  // namespace korvane
