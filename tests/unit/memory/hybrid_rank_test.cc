#include "memory/hybrid_rank.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

std::vector<size_t> order_of(const std::vector<std::pair<double, size_t>>& ranked) {
  std::vector<size_t> out;
  for (const auto& [score, index] : ranked) out.push_back(index);
  return out;
}

TEST(HybridRankTest, FusesKeywordAndSimilarityRanks) {
  // 10: best words, no vector yet; 11: close in meaning, no word; 12: good at both.
  const std::vector<FusionCandidate> c = {
      {.index = 10, .keyword = 0.9, .similarity = std::nullopt},
      {.index = 11, .keyword = std::nullopt, .similarity = 0.8},
      {.index = 12, .keyword = 0.5, .similarity = 0.7},
  };
  const auto ranked = fuse_rankings(c);
  EXPECT_EQ(order_of(ranked), (std::vector<size_t>{12, 10, 11}));
  // 12 is second in both rankings: 2 / 62 over the best possible 2 / 61.
  EXPECT_NEAR(ranked[0].first, 61.0 / 62.0, 1e-12);
  // First in one ranking only: half of the best possible; ties keep input order.
  EXPECT_NEAR(ranked[1].first, 0.5, 1e-12);
  EXPECT_NEAR(ranked[2].first, 0.5, 1e-12);
}

TEST(HybridRankTest, WeightScalesAndEmptyInputIsEmpty) {
  const std::vector<FusionCandidate> c = {
      {.index = 0, .keyword = 1.0, .similarity = 0.9, .weight = 0.5},
      {.index = 1, .keyword = 0.2, .similarity = 0.1, .weight = 1.0},
  };
  const auto ranked = fuse_rankings(c);
  EXPECT_EQ(order_of(ranked), (std::vector<size_t>{1, 0}));
  EXPECT_NEAR(ranked[1].first, 0.5, 1e-12);
  EXPECT_TRUE(fuse_rankings({}).empty());
}

}  // namespace
}  // namespace korvane
