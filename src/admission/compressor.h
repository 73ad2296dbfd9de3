// Content compression: stage 4 of admission. Turns the depth decision into the text that is
// stored: the whole content ("full"), a short summary ("summary") or its key facts
// ("key_only"). A summary or key-point list supplied by the depth decision is used as is;
// otherwise the text is cut down locally. Pure; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace korvane::admission {

// Detail levels (stored in metrics and traces; must not change).
inline constexpr std::string_view kDetailFull = "full";
inline constexpr std::string_view kDetailSummary = "summary";
inline constexpr std::string_view kDetailKeyOnly = "key_only";

// Limits of the local extraction, in characters (code points).
inline constexpr size_t kSummaryBudget = 500;
inline constexpr size_t kKeyValueLineLimit = 150;
inline constexpr size_t kShortLineLimit = 120;
inline constexpr size_t kMaxKeyLines = 15;
inline constexpr size_t kFallbackLines = 3;

struct CompressedContent {
  long original_length = 0;        // code points of the input
  long compressed_length = 0;      // code points of `content`
  std::string detail_level;        // the level that was requested
  std::string content;             // the text to store
  double compression_ratio = 1.0;  // compressed / original, 1.0 for an empty input

  // {"original_length", "compressed_length", "detail_level", "compression_ratio"} with the
  // ratio rounded to three decimals; the content is left out.
  Json to_json() const;
};

// Compresses `content` to `detail_level` ("full", "summary", "key_only"; any other level is
// treated as "full"). A non-empty `summary` is the summary result; a non-empty `key_points`
// list gives the key-only result.
CompressedContent compress(
    std::string_view content, std::string_view detail_level,
    const std::optional<std::string>& summary = std::nullopt,
    const std::optional<std::vector<std::string>>& key_points = std::nullopt);

}  // namespace korvane::admission
