/*
 * Checks that KeywordMatcher::find reports, for each keyword in list order, whether it occurs
 * anywhere in the text, by comparing its answer with a plain substring search on fixed and random
 * texts.
 */
#include "base/keyword_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvane {
namespace {

// Overlapping keywords, keywords inside other keywords, a shared prefix, multi-byte text.
const std::vector<std::string_view> kKeywords = {
    "he", "she", "his", "hers", "env", "environment", "en", "ş", "şifre", "çözüm", "root cause"};

std::vector<bool> naive(std::string_view text) {
  std::vector<bool> out;
  for (auto k : kKeywords) out.push_back(text.find(k) != std::string_view::npos);
  return out;
}

TEST(KeywordMatcherTest, AgreesWithSubstringSearch) {
  const KeywordMatcher matcher(kKeywords);
  for (std::string_view text : {"", "ushers", "environ", "the environment", "şifreleme çözümü",
                                "root  cause", "root cause found", "hhhhe", "s"}) {
    EXPECT_EQ(matcher.find(text), naive(text)) << text;
  }
  // Random texts over the keywords' own letters find every overlap case.
  std::mt19937 rng(7);
  // These letters cannot spell the non-ASCII keywords or root cause, so those stay false here; the
  // random rounds stress the overlapping ASCII ones.
  const std::string letters = "hesirnvomt ";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) text += letters[rng() % letters.size()];
    ASSERT_EQ(matcher.find(text), naive(text)) << text;
  }
}

TEST(KeywordMatcherTest, EmptyKeywordAlwaysOccurs) {
  // The empty keyword is a substring of every text, the empty text included.
  const KeywordMatcher matcher({"", "x"});
  EXPECT_EQ(matcher.find(""), (std::vector<bool>{true, false}));
  EXPECT_EQ(matcher.find("ax"), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace korvane
