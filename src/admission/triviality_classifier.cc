/*
 * Sorts text into trivial chatter or a topic category with an importance hint, using regexes and
 * keyword lists only. classify trims the text and tries the trivial patterns first, then a
 * five-word floor, and only then scans the lower-cased text once with a keyword matcher. The
 * patterns, the category table and the matcher are function-local statics, each built on first use
 * and shared by every later call. The matcher's result is one flag per keyword, in the order the
 * keywords were added: classify reads those flags back in that same order.
 */
#include "admission/triviality_classifier.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/keyword_matcher.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/text.h"

namespace korvane::admission {

namespace {

// TRIVIAL_PATTERNS, tried in this order against the trimmed content.
constexpr std::array<std::string_view, 7> TRIVIAL_PATTERNS = {
    R"(^(hi|hello|hey|merhaba|selam|selamlar)\s*[!.?]*$)",
    R"(^(thanks?|thank\s*you|teşekkür|sağol|eyvallah|tşk)\s*[!.?]*$)",
    R"(^(ok|okay|evet|hayır|yes|no|sure|alright|tamam|oldu|anladım|peki)\s*[!.?]*$)",
    R"(^(got\s*it|understood|I\s*see|hmm|ah|aha|okey)\s*[!.?]*$)",
    R"(^.{1,14}$)",
    R"(^[\s\W]+$)",
    R"(^(devam|başla|geç|next|continue|go|start|skip)\s*[!.?]*$)",
};

// HIGH_VALUE_KEYWORDS: vocabulary matched as substrings of the lower-cased content.
constexpr std::array<std::string_view, 64> HIGH_VALUE_KEYWORDS = {
    "architecture", "database",     "schema",         "migration",     "api",         "endpoint",
    "framework",    "stack",        "infrastructure", "deploy",        "docker",      "kubernetes",
    "decision",     "chose",        "decided",        "selected",      "switched",    "migrated",
    "karar",        "seçtik",       "geçtik",         "değiştirdik",   "bug",         "fix",
    "error",        "crash",        "issue",          "root cause",    "workaround",  "hata",
    "düzeltme",     "çözüm",        "config",         "setting",       "environment", "variable",
    "secret",       "key",          "ayar",           "yapılandırma",  "security",    "encryption",
    "auth",         "token",        "certificate",    "vulnerability", "güvenlik",    "şifreleme",
    "performance",  "optimization", "latency",        "memory",        "cpu",         "bottleneck",
    "performans",   "optimizasyon", "prefer",         "always",        "never",       "style",
    "convention",   "tercih",       "her zaman",      "asla",
};

// One topic, with the keywords that score it; a keyword may also appear in HIGH_VALUE_KEYWORDS and
// then counts toward both.
struct TopicCategory {
  std::string_view name;
  std::vector<std::string_view> keywords;
};

// CATEGORY_KEYWORDS, in tie-breaking order.
const std::vector<TopicCategory>& category_keywords() {
  static const std::vector<TopicCategory> categories = {
      {"architecture",
       {"architecture", "schema", "database", "api", "endpoint", "stack", "framework", "deploy",
        "infra", "mimari", "şema"}},
      {"bug_fix",
       {"bug", "fix", "error", "crash", "issue", "workaround", "root cause", "hata", "düzeltme",
        "çözüm"}},
      {"configuration",
       {"config", "setting", "env", "variable", "secret", "ayar", "yapılandırma", "ortam"}},
      {"security",
       {"security", "encrypt", "auth", "token", "certificate", "vulnerability", "güvenlik",
        "şifre"}},
      {"preference",
       {"prefer", "always", "never", "style", "convention", "want", "tercih", "istemiyorum",
        "istiyorum"}},
      {"performance",
       {"performance", "optimization", "latency", "cache", "speed", "performans", "optimizasyon",
        "hız"}},
      {"documentation",
       {"document", "readme", "comment", "explain", "description", "dokümantasyon", "açıklama"}},
  };
  return categories;
}

// Compiled case-insensitively, so "Hello!" and "OK" match the lower-case alternatives.
const std::vector<Regex>& trivial_regexes() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    for (auto p : TRIVIAL_PATTERNS) out.emplace_back(p, Regex::kIgnoreCase);
    return out;
  }();
  return compiled;
}

// Every keyword of both vocabularies in one automaton: HIGH_VALUE_KEYWORDS first, then
// each category's in order, so a text is scanned once however many keywords there are.
const KeywordMatcher& keyword_matcher() {
  // The flag order here fixes how classify indexes `found`. Reordering the categories or their
  // keywords, or inserting anything between the two vocabularies, shifts every index after it.
  static const KeywordMatcher matcher = [] {
    std::vector<std::string_view> all(HIGH_VALUE_KEYWORDS.begin(), HIGH_VALUE_KEYWORDS.end());
    for (const auto& cat : category_keywords()) {
      all.insert(all.end(), cat.keywords.begin(), cat.keywords.end());
    }
    return KeywordMatcher(all);
  }();
  return matcher;
}

}  // namespace

Json ClassificationResult::to_json() const {
  return Json{{"is_trivial", is_trivial},
              {"category", category},
              {"importance_hint", importance_hint},
              {"confidence", confidence},
              {"reason", reason}};
}

ClassificationResult classify(std::string_view content) {
  // Empty or all-blank content trims to "", which no pattern matches because each needs at least
  // one character; it falls to the word-count check as too_short.
  const std::string text = py_strip(content);

  // The first match wins. Because ^.{1,14}$ accepts any text of up to 14 characters, such text is
  // trivial at confidence 0.95 whatever it says.
  for (const auto& re : trivial_regexes()) {
    if (re.search(text)) {
      // Only the length is logged: the content itself is the user's and stays out of logs.
      named_logger<"korvane.ima.classifier">()->debug("IMA classifier: trivial match — {} chars",
                                                      cp_len(text));
      return {true, std::string(kCategoryTrivial), 0.0, 0.95,
              std::string(kReasonMatchedTrivialPattern)};
    }
  }

  const size_t word_count = py_word_count(text);
  // A text of 15 or more characters but fewer than five words, such as "reconfigure deployment",
  // stops here with importance 0.1 and confidence 0.6.
  if (word_count < 5) {
    return {true, std::string(kCategoryTrivial), 0.1, 0.6, std::string(kReasonTooShort)};
  }

  // Each keyword contributes at most one flag, so repeating a word does not raise its count.
  const std::vector<bool> found = keyword_matcher().find(py_lower(text));
  size_t k = 0;
  int high_value_hits = 0;
  // `k` leaves this loop at 64, the first category flag, and the next loop keeps advancing it
  // through each category's keywords in table order.
  for (; k < HIGH_VALUE_KEYWORDS.size(); ++k) high_value_hits += found[k];

  std::string category = "general";
  int best_score = 0;
  for (const auto& cat : category_keywords()) {
    int score = 0;
    for (size_t j = 0; j < cat.keywords.size(); ++j) score += found[k++];
    // Strict > keeps the earlier category on a tie and leaves "general" when every score is zero.
    if (score > best_score) {
      best_score = score;
      category = cat.name;
    }
  }

  // Summed in this order in double precision: thresholds downstream compare against the
  // exact result (a 0.7999999999999999 stays below 0.8).
  double importance = 0.3;
  // Hits are capped at four steps of 0.1. For example, 3 hits in 60 words under "bug_fix" gives
  // 0.3 + 0.3 + 0.1 + 0.1, about 0.8. The largest possible sum is 0.3 + 0.4 + 0.1 + 0.1 + 0.1 =
  // 1.0, so the clamp below only trims rounding.
  importance += std::min(high_value_hits * 0.1, 0.4);
  if (word_count > 50) importance += 0.1;
  if (word_count > 200) importance += 0.1;
  if (category != "general") importance += 0.1;
  importance = std::min(importance, 1.0);

  const double confidence = high_value_hits > 0 ? 0.8 : 0.5;
  named_logger<"korvane.ima.classifier">()->debug(
      "IMA classifier: category={}, importance={}, high_value_hits={}, words={}", category,
      py_format_fixed(importance, 2), high_value_hits, word_count);
  return {false, std::move(category), importance, confidence,
          std::string(kReasonKeywordClassification)};
}

}  // namespace korvane::admission
