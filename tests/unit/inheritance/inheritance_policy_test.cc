/*
 * Checks the inheritance policy's promotion gate and its inherited-confidence math against fixed
 * inputs. A table drives the gate, and each row fixes both the verdict and the exact reason text.
 * This pins the order of checks: PII cleanliness first, then the confidence threshold, then
 * excluded topics. Topics are matched case-insensitively on whole tags and reported in the
 * policy's own order. Other tests confirm that get_default_policy copies four values from Settings
 * but keeps the PII requirement, depth 3 and eight excluded topics fixed, and that inherited
 * confidence loses tax times depth down to a floor.
 */
#include "inheritance/inheritance_policy.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// One gate input and its expected verdict and reason; name only labels failure messages.
struct GateCase {
  const char* name;
  double confidence;
  bool pii_clean;
  std::vector<std::string> tags;
  bool qualifies;
  const char* reason;
};

// The "just below" row shows that the check compares the raw 0.699 while the message rounds it to
// 0.70, so a reason can print a value equal to the threshold and still fail. The "at threshold"
// row shows the comparison is a strict less-than.
TEST(InheritancePolicyTest, GateChecksInOrderWithExactReasons) {
  const GateCase cases[] = {
      {"pii first", 0.1, false, {"passwords"}, false, "PII not verified clean"},
      {"below threshold", 0.65, true, {}, false, "Confidence 0.65 < threshold 0.7"},
      // Shown to two places, compared exactly.
      {"just below", 0.699, true, {}, false, "Confidence 0.70 < threshold 0.7"},
      {"at threshold", 0.7, true, {}, true, "Qualifies for global promotion"},
      {"confidence before topic", 0.5, true, {"secrets"}, false, "Confidence 0.50 < threshold 0.7"},
      {"personal", 0.9, true, {"personal"}, false, "Topic 'personal' excluded from inheritance"},
      {"credentials",
       0.9,
       true,
       {"credentials"},
       false,
       "Topic 'credentials' excluded from inheritance"},
      {"keys", 0.9, true, {"keys"}, false, "Topic 'keys' excluded from inheritance"},
      {"passwords, any case",
       0.9,
       true,
       {"Passwords"},
       false,
       "Topic 'passwords' excluded from inheritance"},
      {"secrets", 0.9, true, {"SECRETS"}, false, "Topic 'secrets' excluded from inheritance"},
      {"tokens", 0.9, true, {"tokens"}, false, "Topic 'tokens' excluded from inheritance"},
      {"private", 0.9, true, {"private"}, false, "Topic 'private' excluded from inheritance"},
      {"confidential",
       0.9,
       true,
       {"confidential"},
       false,
       "Topic 'confidential' excluded from inheritance"},
      // The policy's order decides which excluded topic is named, not the tag order.
      {"policy order",
       0.9,
       true,
       {"tokens", "keys"},
       false,
       "Topic 'keys' excluded from inheritance"},
      {"whole tags only",
       0.9,
       true,
       {"api-keys", "keyspace", "tokenizer"},
       true,
       "Qualifies for global promotion"},
      {"ordinary tags", 1.0, true, {"postgres", "python"}, true, "Qualifies for global promotion"},
  };
  // A default-constructed policy has threshold 0.7, as the reason strings show.
  InheritancePolicy policy;
  for (const auto& c : cases) {
    PromotionDecision d = should_promote_to_global(c.confidence, c.pii_clean, c.tags, policy);
    EXPECT_EQ(d.qualifies, c.qualifies) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

// Each expectation ties a result to a Settings value. Confidence 0.75 fails against 0.8, so the
// threshold came from Settings. The 0.25 tax takes 1.0 at depth 1 to 0.75.
TEST(InheritancePolicyTest, DefaultPolicyFollowsSettings) {
  Settings s;
  s.inheritance_confidence_threshold = 0.8;
  s.inheritance_confidence_tax = 0.25;
  s.inheritance_recall_weight = 0.5;
  s.inheritance_max_global_results = 9;
  InheritancePolicy p = get_default_policy(s);
  EXPECT_EQ(p.min_confidence, 0.8);
  EXPECT_EQ(p.confidence_tax, 0.25);
  EXPECT_EQ(p.recall_weight_multiplier, 0.5);
  EXPECT_EQ(p.max_global_results, 9);
  EXPECT_TRUE(p.require_pii_clean);
  EXPECT_EQ(p.max_inheritance_depth, 3);
  EXPECT_EQ(p.excluded_topics.size(), 8u);
  EXPECT_EQ(should_promote_to_global(0.75, true, {}, p).reason, "Confidence 0.75 < threshold 0.8");
  EXPECT_EQ(calculate_inherited_confidence(1.0, 1, p), 0.75);
}

TEST(InheritancePolicyTest, PolicyWithoutPiiRequirementLetsUncleanThrough) {
  InheritancePolicy p;
  p.require_pii_clean = false;
  EXPECT_TRUE(should_promote_to_global(0.9, false, {}, p).qualifies);
}

// The default tax is 0.1 per level with a floor of 0.1. Confidence 0.5 at depth 10 would reach
// -0.5 and is raised to 0.1. Even 0.0 at depth 0 is raised to the floor.
TEST(InheritancePolicyTest, InheritedConfidencePaysTaxDownToFloor) {
  InheritancePolicy p;
  EXPECT_DOUBLE_EQ(calculate_inherited_confidence(1.0, 1, p), 0.9);
  EXPECT_DOUBLE_EQ(calculate_inherited_confidence(0.8, 2, p), 0.8 - 0.1 * 2);
  EXPECT_EQ(calculate_inherited_confidence(0.15, 1, p), 0.1);  // not 0.05
  EXPECT_EQ(calculate_inherited_confidence(0.5, 10, p), 0.1);
  EXPECT_EQ(calculate_inherited_confidence(0.0, 0, p), 0.1);
}

}  // namespace
}  // namespace korvane
