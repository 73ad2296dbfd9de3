// Hybrid ranking of recall candidates when a model is loaded: the keyword ranking and the
// similarity ranking fused by reciprocal rank, so a memory high in either ranking comes up,
// and one high in both comes first, whatever the scales of the two scores.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace korvane {

// The usual damping of reciprocal rank fusion: ranks beyond the first few differ little.
inline constexpr double RRF_K = 60.0;

struct FusionCandidate {
  size_t index = 0;                  // the caller's candidate number, returned as given
  std::optional<double> keyword;     // text score; nullopt: not in the keyword ranking
  std::optional<double> similarity;  // cosine similarity; nullopt: the memory has no vector
  double weight = 1.0;               // the candidate's own weight (its relevance factor)
};

// (score, index) per candidate, best first (ties keep input order). A candidate's score is
// weight * sum over the rankings it is in of 1 / (k + rank), rank counted from 1 within each
// ranking (higher scores first, ties by input order), divided by 2 / (k + 1), so a candidate
// first in both rankings with weight 1 scores 1.
std::vector<std::pair<double, size_t>> fuse_rankings(const std::vector<FusionCandidate>& candidates,
                                                     double k = RRF_K);

}  // namespace korvane
