// The personal-data airlock: the last local screen content passes before it is encrypted
// and stored. It names the kinds of personal data a text holds (never their values),
// redacts them to type tokens, sorts the text into a sensitivity category and proposes an
// importance. Pure, stateless text processing; callable from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/secrets.h"

namespace korvane::admission {

// One personal-data pattern: its name (stored in `pii_tags` and receipts, must not change),
// its Python-syntax regular expression, and the token that redaction writes in its place.
struct PIIPattern {
  std::string_view name;
  std::string_view pattern;
  std::string_view replacement;
};

// PII_PATTERNS / PII_REPLACEMENTS: the thirteen patterns in the order they are applied.
// All are matched case-insensitively with Unicode classes.
extern const std::array<PIIPattern, 13> PII_PATTERNS;

// One match: the pattern's name and its code-point span in the text (`end` exclusive).
struct PIIMatch {
  std::string type;
  long start = 0;
  long end = 0;
  friend bool operator==(const PIIMatch&, const PIIMatch&) = default;
};

// The outcome of detect_pii. It never holds the matched text.
struct PIIDetectionResult {
  bool pii_found = false;
  std::vector<std::string> pii_types;  // names that matched, each once, sorted by code point
  int pii_count = 0;                   // matches over all patterns
  std::vector<PIIMatch> details;       // grouped by pattern in table order, then by position

  // {"pii_found", "pii_types", "pii_count", "details": [{"type", "start", "end"}, ...]}
  Json to_json() const;
};

// Credentials (base/secrets.h) count as personal data of type SECRET_PII_TYPE ("secret").
// Runs every pattern over the unchanged text; one stretch may match several patterns and
// then counts once per pattern. Credentials follow the thirteen patterns as type "secret".
PIIDetectionResult detect_pii(std::string_view text);

// Replaces every credential by "[SECRET]" first (so no later pattern leaves part of one),
// then applies the patterns in table order, each to the previous one's output, replacing
// every match by the pattern's token. An earlier token can hide text from a later pattern.
std::string strip_pii(std::string_view text);

// Sensitivity categories (stored with the memory; must not change).
inline constexpr std::string_view kCategoryFinancial = "financial";
inline constexpr std::string_view kCategoryPersonal = "personal";
inline constexpr std::string_view kCategoryMedical = "medical";
inline constexpr std::string_view kCategoryGeneral = "general";

// "financial", "personal", "medical" or "general": the category with most distinct keyword
// words (whole words of three or more word characters, after lower-casing); ties go to the
// earlier category, no hit at all gives "general".
std::string classify_content(std::string_view text);

// The importance weight of a sensitivity category: financial 0.15, medical 0.2,
// personal 0.1, anything else 0.0.
double classification_weight(std::string_view classification);

// 0.5, plus 0.2 with personal data, plus the category's weight, plus 0.1 for more than 20
// whitespace-separated words, added in that order and capped at 1.0.
double assess_importance(std::string_view text, std::string_view classification, bool pii_found);

}  // namespace korvane::admission
