#include "admission/compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace korvane::admission {
namespace {

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CompressorTest, FullAndUnknownLevelsKeepTheContent) {
  const auto full = compress("Çok güzel bir gün", "full");
  EXPECT_EQ(full.content, "Çok güzel bir gün");
  EXPECT_EQ(full.original_length, 17);
  EXPECT_EQ(full.compressed_length, 17);
  EXPECT_EQ(full.compression_ratio, 1.0);

  const auto other = compress("ab", "verbose");
  EXPECT_EQ(other.content, "ab");
  EXPECT_EQ(other.detail_level, "verbose");
}

TEST(CompressorTest, EmptyContentHasRatioOneAtEveryLevel) {
  for (const char* level : {"full", "summary", "key_only"}) {
    const auto r = compress("", level);
    EXPECT_EQ(r.content, "") << level;
    EXPECT_EQ(r.original_length, 0) << level;
    EXPECT_EQ(r.compressed_length, 0) << level;
    EXPECT_EQ(r.compression_ratio, 1.0) << level;
  }
}

TEST(CompressorTest, SummaryTakesTwoSentencesEvenOverBudget) {
  // Three sentences of 300 code points each (600 bytes of "ş" alone would exceed a byte
  // budget earlier).
  auto sentence = [](const std::string& letter) { return "Ş" + repeat(letter, 298) + "."; };
  const std::string content = sentence("a") + " " + sentence("b") + " " + sentence("c");
  const auto r = compress(content, "summary");
  EXPECT_EQ(r.content, sentence("a") + " " + sentence("b"));
  EXPECT_EQ(r.original_length, 902);
  EXPECT_EQ(r.compressed_length, 601);
  EXPECT_EQ(py_dumps(r.to_json()),
            R"({"original_length": 902, "compressed_length": 601, "detail_level": "summary", )"
            R"("compression_ratio": 0.666})");
}

TEST(CompressorTest, SummarySplitsOnlyAtFullStopAndSpace) {
  const auto r =
      compress("Sürüm 1.2 çıktı. Yükseltme yapıldı\n\n  Testler geçti.  \nSon", "summary");
  EXPECT_EQ(r.content, "Sürüm 1.2 çıktı. Yükseltme yapıldı. Testler geçti. Son.");
  EXPECT_EQ(r.original_length, 58);
  EXPECT_EQ(r.compressed_length, 55);

  // Gaining full stops can make the summary longer than the input.
  const auto longer = compress("Bir iki üç. Dört beş altı. Yedi", "summary");
  EXPECT_EQ(longer.content, "Bir iki üç. Dört beş altı. Yedi.");
  EXPECT_EQ(longer.compression_ratio, 32.0 / 31.0);
}

TEST(CompressorTest, SummaryOfBlankContentIsItsFirst500Characters) {
  EXPECT_EQ(compress("   \n  ", "summary").content, "   \n  ");
  const std::string blank = repeat("\u3000", 600);  // ideographic spaces, three bytes each
  EXPECT_EQ(compress(blank, "summary").content, repeat("\u3000", 500));
}

TEST(CompressorTest, SuppliedSummaryIsUsedWhateverItsLength) {
  const auto r = compress("kısa", "summary", std::string("çok daha uzun bir özet metni"));
  EXPECT_EQ(r.content, "çok daha uzun bir özet metni");
  EXPECT_EQ(r.compression_ratio, 7.0);
  // An empty supplied summary falls back to extraction.
  EXPECT_EQ(compress("Tek cümle", "summary", std::string()).content, "Tek cümle.");
}

TEST(CompressorTest, KeyPointsSupplied) {
  const auto r = compress("x", "key_only", std::nullopt, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(r.content, "- a\n- b");
  EXPECT_EQ(compress("tek satır", "key_only", std::nullopt, std::vector<std::string>{}).content,
            "tek satır");
}

TEST(CompressorTest, KeyPointsThatAreBulletsAlreadyAreNotMarkedTwice) {
  // Compressing its own output (an exported memory imported again) changes nothing.
  const auto once = compress("x", "key_only", std::nullopt, std::vector<std::string>{"a"});
  const auto twice =
      compress(once.content, "key_only", std::nullopt, std::vector<std::string>{once.content});
  EXPECT_EQ(twice.content, "- a");
  EXPECT_EQ(compress("x", "key_only", std::nullopt, std::vector<std::string>{"• b", "c"}).content,
            "• b\n- c");
}

TEST(CompressorTest, KeyLinesByBulletColonAndLength) {
  const std::string with_colon = repeat("ş", 60) + ": " + repeat("ü", 68);  // 130 code points
  const std::string without_colon = repeat("ş", 130);
  const std::string bullet = "• " + repeat("ö", 150);
  const auto r =
      compress(with_colon + "\n" + without_colon + "\n" + bullet + "\n  kısa satır  ", "key_only");
  EXPECT_EQ(r.content, with_colon + "\n" + bullet + "\nkısa satır");
  EXPECT_EQ(r.compressed_length, 294);

  // Arrow, star and dash bullets are kept at any length.
  for (const char* marker : {"-", "*", "→"}) {
    const std::string line = std::string(marker) + repeat("x", 200);
    EXPECT_EQ(compress(line, "key_only").content, line) << marker;
  }
}

TEST(CompressorTest, KeyLinesFallBackToFirstThreeLines) {
  const std::string long_line = repeat("ğ", 200);
  EXPECT_EQ(compress(long_line, "key_only").content, long_line);
  const std::string lines = repeat("a", 130) + "\n\n" + repeat("b", 140) + "\n" + repeat("c", 125) +
                            "\n" + repeat("d", 160);
  EXPECT_EQ(compress(lines, "key_only").content, repeat("a", 130) + "\n" + repeat("b", 140));
}

TEST(CompressorTest, KeepsAtMostFifteenKeyLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("satır " + std::to_string(i));
  const auto r = compress(py_join(lines, "\n"), "key_only");
  const std::vector<std::string> first15(lines.begin(), lines.begin() + 15);
  EXPECT_EQ(r.content, py_join(first15, "\n"));
  EXPECT_EQ(r.original_length, 169);
  EXPECT_EQ(r.compressed_length, 124);
}

}  // namespace
}  // namespace korvane::admission
