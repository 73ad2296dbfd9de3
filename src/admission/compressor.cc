/*
 * Turns content into the text to store at one of three detail levels. compress picks the path from
 * the level: "summary" takes the caller's summary or the leading sentences within kSummaryBudget,
 * "key_only" takes the caller's points as bullets or filters the content's lines, and any other
 * level keeps the content unchanged. Both lengths are counted in code points, and their ratio is
 * logged at debug level. No state is shared between calls apart from the function-local logger.
 */
#include "admission/compressor.h"

#include <array>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/text.h"

namespace korvane::admission {

namespace {

constexpr std::array<std::string_view, 4> kBulletMarkers = {"-", "*", "•", "→"};

// Splits per line, then on ". " within each line, and ends each piece with a full stop. For
// example, "Ran tests. All passed" gives "Ran tests." and "All passed.", so every sentence ends
// with a full stop.
std::vector<std::string> sentences_of(std::string_view content) {
  std::vector<std::string> sentences;
  for (const auto& raw_line : py_split(content, "\n")) {
    const std::string line = py_strip(raw_line);
    if (line.empty()) continue;
    // "1.2" is not a break: only a full stop followed by a space ends a sentence.
    for (const auto& raw_piece : py_split(line, ". ")) {
      std::string piece = py_strip(raw_piece);
      if (piece.empty()) continue;
      if (!piece.ends_with('.')) piece += '.';
      sentences.push_back(std::move(piece));
    }
  }
  return sentences;
}

std::string summarize(std::string_view content, const std::optional<std::string>& summary) {
  if (summary && !summary->empty()) return *summary;
  const auto sentences = sentences_of(content);
  // No sentences means every line was blank, so the blank content itself, cut to the budget, is
  // returned.
  if (sentences.empty()) return cp_cut(content, kSummaryBudget);
  std::vector<std::string> taken;
  size_t total = 0;
  for (const auto& s : sentences) {
    const size_t len = cp_len(s);
    // The first two sentences are always taken, however long.
    if (total + len > kSummaryBudget && taken.size() >= 2) break;
    taken.push_back(s);
    total += len;
  }
  return py_join(taken, " ");
}

bool starts_with_bullet(std::string_view line) {
  for (auto marker : kBulletMarkers) {
    if (line.starts_with(marker)) return true;
  }
  return false;
}

std::string key_points_of(std::string_view content,
                          const std::optional<std::vector<std::string>>& key_points) {
  if (key_points && !key_points->empty()) {
    std::vector<std::string> lines;
    lines.reserve(key_points->size());
    // A point that is a bullet already keeps its marker: compressing compressed content
    // (an imported export) gives the same text again.
    for (const auto& p : *key_points) lines.push_back(starts_with_bullet(p) ? p : "- " + p);
    return py_join(lines, "\n");
  }
  const auto lines = py_split(py_strip(content), "\n");
  std::vector<std::string> kept;
  for (const auto& raw : lines) {
    const std::string line = py_strip(raw);
    if (line.empty()) continue;
    const size_t len = cp_len(line);
    // A line is kept if it is a bullet, if it has a colon and is under 150 code points, or if it
    // is under 120. A 130-point line is kept only if it has a colon.
    if (starts_with_bullet(line) || (contains(line, ":") && len < kKeyValueLineLimit) ||
        len < kShortLineLimit) {
      kept.push_back(line);
    }
  }
  // The fallback looks at the first three raw lines, blank ones included, so it can keep fewer
  // than three.
  if (kept.empty()) {
    for (size_t i = 0; i < lines.size() && i < kFallbackLines; ++i) {
      std::string line = py_strip(lines[i]);
      if (!line.empty()) kept.push_back(std::move(line));
    }
  }
  if (kept.size() > kMaxKeyLines) kept.resize(kMaxKeyLines);
  return py_join(kept, "\n");
}

}  // namespace

Json CompressedContent::to_json() const {
  return Json{{"original_length", original_length},
              {"compressed_length", compressed_length},
              {"detail_level", detail_level},
              {"compression_ratio", py_round(compression_ratio, 3)}};
}

CompressedContent compress(std::string_view content, std::string_view detail_level,
                           const std::optional<std::string>& summary,
                           const std::optional<std::vector<std::string>>& key_points) {
  CompressedContent result;
  result.detail_level = std::string(detail_level);
  if (detail_level == kDetailSummary) {
    result.content = summarize(content, summary);
  } else if (detail_level == kDetailKeyOnly) {
    result.content = key_points_of(content, key_points);
  } else {
    result.content = std::string(content);
  }
  result.original_length = static_cast<long>(cp_len(content));
  result.compressed_length = static_cast<long>(cp_len(result.content));
  // For example, 1000 code points cut to 250 give 0.25. An empty input gives 1.0, which avoids a
  // division by zero.
  result.compression_ratio =
      result.original_length > 0
          ? static_cast<double>(result.compressed_length) / result.original_length
          : 1.0;
  static const auto logger = get_logger("korvane.ima.compressor");
  logger->debug("IMA compressor: {} — {} -> {} chars (ratio: {})", result.detail_level,
                result.original_length, result.compressed_length,
                py_format_fixed(result.compression_ratio, 2));
  return result;
}

}  // namespace korvane::admission
