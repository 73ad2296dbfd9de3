// The inheritance policy: which semantic memories may leave their project for the global
// pool, and how much confidence they lose on the way. Pure values and functions; callable
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/settings.h"

namespace korvane {

struct InheritancePolicy {
  double min_confidence = 0.7;            // promotion gate
  double confidence_tax = 0.1;            // confidence lost per inheritance level
  bool require_pii_clean = true;          // promotion gate
  int64_t max_inheritance_depth = 3;      // carried for callers, not consulted by the gate
  double recall_weight_multiplier = 0.7;  // carried for callers
  int64_t max_global_results = 5;         // carried; the recall tool passes its own limit
  // Tags that keep a memory in its project, compared whole and in this order. The names
  // appear in refusal reasons that are shown to agents; keep them as they are.
  std::vector<std::string> excluded_topics = {"personal", "credentials", "keys",    "passwords",
                                              "secrets",  "tokens",      "private", "confidential"};
};

// The policy of this engine: thresholds from the settings, everything else at its default.
InheritancePolicy get_default_policy(const Settings& settings);

// Outcome of the promotion gate. The reason texts are answered to agents verbatim.
struct PromotionDecision {
  bool qualifies = false;
  std::string reason;
};

// The promotion gate, first failure wins: personal data not verified clean ("PII not
// verified clean"), confidence below the threshold ("Confidence 0.65 < threshold 0.7"),
// an excluded topic among the lower-cased tags ("Topic 'passwords' excluded from
// inheritance"); otherwise "Qualifies for global promotion".
PromotionDecision should_promote_to_global(double confidence, bool pii_clean,
                                           const std::vector<std::string>& topic_tags,
                                           const InheritancePolicy& policy);

// The confidence a memory keeps after `inheritance_depth` levels of tax, never below 0.1.
double calculate_inherited_confidence(double original_confidence, int64_t inheritance_depth,
                                      const InheritancePolicy& policy);

}  // namespace korvane
