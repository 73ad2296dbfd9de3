/*
 * Reciprocal rank fusion of the keyword and similarity scores. Each ranking is built separately,
 * skipping candidates with no value there. It adds 1/(k+rank) to a per-position sum, which is then
 * weighted, normalised and sorted best first.
 */
#include "memory/hybrid_rank.h"

#include <algorithm>
#include <numeric>

namespace korvane {

std::vector<std::pair<double, size_t>> fuse_rankings(const std::vector<FusionCandidate>& candidates,
                                                     double k) {
  const size_t n = candidates.size();
  std::vector<double> fused(n, 0.0);
  // Adds 1 / (k + rank) for the candidates that have a value in one ranking.
  auto add_ranking = [&](auto value_of) {
    std::vector<size_t> ranked;
    for (size_t i = 0; i < n; ++i) {
      if (value_of(candidates[i])) ranked.push_back(i);
    }
    // Stable, so candidates with equal values take ranks in input order.
    std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) {
      return *value_of(candidates[a]) > *value_of(candidates[b]);
    });
    for (size_t r = 0; r < ranked.size(); ++r) {
      // With k = 60, first place adds 1/61 and second adds 1/62.
      fused[ranked[r]] += 1.0 / (k + static_cast<double>(r + 1));
    }
  };
  add_ranking([](const FusionCandidate& c) { return c.keyword; });
  add_ranking([](const FusionCandidate& c) { return c.similarity; });

  // First in both rankings sums 2/61 at k = 60; dividing by this maps that case to 1 before
  // weighting.
  const double best_possible = 2.0 / (k + 1.0);
  std::vector<std::pair<double, size_t>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Pairs the score with the caller's own index, not the position i.
    out.emplace_back(candidates[i].weight * fused[i] / best_possible, candidates[i].index);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

}  // namespace korvane
