/*
 * Builds the engine's inheritance policy from the settings and applies it in two pure functions: a
 * promotion gate and a confidence tax for inherited memories. The gate checks personal-data
 * cleanliness, then the confidence threshold, then excluded topics, and returns the first failing
 * reason.
 */
#include "inheritance/inheritance_policy.h"

#include <algorithm>

#include "base/pyfmt.h"
#include "base/text.h"

namespace korvane {

InheritancePolicy get_default_policy(const Settings& settings) {
  InheritancePolicy p;
  // Only these four values come from the settings; require_pii_clean, max_inheritance_depth and
  // excluded_topics keep their struct defaults.
  p.min_confidence = settings.inheritance_confidence_threshold;
  p.confidence_tax = settings.inheritance_confidence_tax;
  p.recall_weight_multiplier = settings.inheritance_recall_weight;
  p.max_global_results = settings.inheritance_max_global_results;
  return p;
}

PromotionDecision should_promote_to_global(double confidence, bool pii_clean,
                                           const std::vector<std::string>& topic_tags,
                                           const InheritancePolicy& policy) {
  if (policy.require_pii_clean && !pii_clean) return {false, "PII not verified clean"};
  if (confidence < policy.min_confidence) {
    // The confidence to two places, the threshold as the policy holds it ("0.7").
    return {false, "Confidence " + py_format_fixed(confidence, 2) + " < threshold " +
                       py_float_repr(policy.min_confidence)};
  }
  std::vector<std::string> lowered;
  lowered.reserve(topic_tags.size());
  // Only the tags are lower-cased, so "Passwords" matches the lower-case default "passwords";
  // excluded topics are compared exactly as the policy stores them.
  for (const auto& tag : topic_tags) lowered.push_back(py_lower(tag));
  for (const auto& excluded : policy.excluded_topics) {
    // Whole-tag comparison: "api-keys" does not fall under "keys".
    if (std::find(lowered.begin(), lowered.end(), excluded) != lowered.end()) {
      return {false, "Topic '" + excluded + "' excluded from inheritance"};
    }
  }
  return {true, "Qualifies for global promotion"};
}

double calculate_inherited_confidence(double original_confidence, int64_t inheritance_depth,
                                      const InheritancePolicy& policy) {
  // With tax 0.1, confidence 0.9 at depth 3 gives 0.6, and at depth 9 gives max(0.0, 0.1) = 0.1;
  // an original below 0.1 is also raised to 0.1.
  return std::max(
      original_confidence - policy.confidence_tax * static_cast<double>(inheritance_depth), 0.1);
}

}  // namespace korvane
