// The triviality classifier: stage 1 of admission. With keyword and pattern rules only, it
// decides whether content is chatter not worth storing (greetings, thanks, confirmations,
// one-word commands, very short text), which topic category it belongs to and how
// important it is likely to be. Pure and stateless; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace korvane::admission {

// Verdict texts (they appear in pipeline traces; must not change).
inline constexpr std::string_view kReasonMatchedTrivialPattern = "matched_trivial_pattern";
inline constexpr std::string_view kReasonTooShort = "too_short";
inline constexpr std::string_view kReasonKeywordClassification = "keyword_classification";
inline constexpr std::string_view kCategoryTrivial = "trivial";

struct ClassificationResult {
  bool is_trivial = false;
  std::string category;          // "trivial", "general" or one of the topic categories
  double importance_hint = 0.0;  // 0.0 to 1.0
  double confidence = 0.0;       // 0.95, 0.8, 0.6 or 0.5
  std::string reason;

  // {"is_trivial", "category", "importance_hint", "confidence", "reason"}, values unrounded.
  Json to_json() const;
};

// Classifies `content` (any text, empty included); never fails. Only a trivial-pattern
// match (confidence 0.95) is confident enough to drop content on its own.
ClassificationResult classify(std::string_view content);

}  // namespace korvane::admission
