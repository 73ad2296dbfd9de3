/*
 * Checks the Python str helpers on UTF-8 text: Python's whitespace set and the split, strip and
 * word count built on it, full Unicode case mapping, code-point counts and slices, and UTF-8
 * decoding and validation that follow Python's replace and strict error modes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Parts = std::vector<std::string>;

// Expected values are what Python 3's str methods return for the same text.
TEST(TextTest, WhitespaceIsPythonsSet) {
  // Includes 0x1C–0x1F, U+0085 and the no-break spaces, which Python counts as whitespace.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                             0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(py_isspace(c)) << static_cast<unsigned>(c);
  const char32_t others[] = {0x08, 0x1B, 0x21, 0x200B, 0x180E, 0xFEFF, 0x00, 0x7F};
  for (char32_t c : others) EXPECT_FALSE(py_isspace(c)) << static_cast<unsigned>(c);

  const std::string text = "  a\tb\x1c c\u0085d\u00a0e\u3000f\u200bg  ";
  EXPECT_EQ(py_split(text), (Parts{"a", "b", "c", "d", "e", "f\u200bg"}));
  EXPECT_EQ(py_strip(text), "a\tb\x1c c\u0085d\u00a0e\u3000f\u200bg");
  EXPECT_EQ(py_lstrip("\u2028x\u2029"), "x\u2029");
  EXPECT_EQ(py_rstrip("\u2028x\u2029"), "\u2028x");
  EXPECT_EQ(py_word_count(text), 6u);
  // Without a separator, whitespace runs collapse and an all-space text splits into nothing; with
  // a separator, every occurrence cuts, so empty fields survive and an empty text gives one empty
  // part.
  EXPECT_EQ(py_split("   "), Parts{});
  EXPECT_EQ(py_word_count("   "), 0u);
  EXPECT_EQ(py_strip(" \t "), "");
  EXPECT_EQ(py_split("a,,b,", ","), (Parts{"a", "", "b", ""}));
  EXPECT_EQ(py_split("a--b", "--"), (Parts{"a", "b"}));
  EXPECT_EQ(py_split("", ","), Parts{""});
  EXPECT_EQ(py_join({"a", "b", "c"}, ", "), "a, b, c");
}

// Mappings may change the length: ß uppers to SS, the ligature ﬁ to FI, and İ lowers to i plus a
// combining dot; Σ at the end of a word lowers to ς, but a lone Σ lowers to σ.
TEST(TextTest, FullCaseMapping) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος.", "ΣΑΣ ΟΔΟΣ."},
      {"Straße", "straße", "STRASSE"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ﬁ", "ﬁ", "FI"},
      {"Σ", "σ", "Σ"},
      {"Hello World", "hello world", "HELLO WORLD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(py_upper(c.text), c.upper) << c.text;
  }
}

TEST(TextTest, CodePointLengthsAndSlices) {
  const std::string s = "héllo😀wörld";
  // The 11 code points are h é l l o 😀 w ö r l d; slice bounds are code-point indices clamped to
  // the length.
  EXPECT_EQ(cp_len(s), 11u);
  EXPECT_EQ(cp_slice(s, 2, 6), "llo😀");
  EXPECT_EQ(cp_cut(s, 7), "héllo😀w");
  EXPECT_EQ(cp_slice(s, 5, 100), "😀wörld");
  EXPECT_EQ(cp_slice(s, 20), "");
  EXPECT_EQ(cp_cut(s, 0), "");
  EXPECT_EQ(cp_cut(s, 6), "héllo😀");  // never cuts inside the 4-byte emoji
}

TEST(TextTest, Utf8DecodingReplacesMalformedSequencesLikePython) {
  // bytes.decode("utf-8", "replace") for the same bytes.
  struct Case {
    std::string bytes;
    std::u32string decoded;
  } cases[] = {
      {"a\xff"
       "b",
       U"a\uFFFDb"},
      {"a\xe2\x82"
       "c",
       U"a\uFFFDc"},                            // truncated sequence: one replacement
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", U"\uFFFD\uFFFD"},            // overlong
      {"\xf0\x9f\x98", U"\uFFFD"},
      {"\xf0\x9f\x98\x80!", U"\U0001F600!"},
  };
  // Each maximal bad prefix becomes one U+FFFD, so a truncated three-byte sequence gives one,
  // while an encoded surrogate or an overlong pair gives one per byte; cp_len must count the same
  // way.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_u32(c.bytes), c.decoded);
    EXPECT_EQ(cp_len(c.bytes), c.decoded.size());
  }
  EXPECT_EQ(u32_to_utf8(U"é\U0001F600"), "é😀");
  // A lone surrogate cannot be encoded and comes out as U+FFFD.
  EXPECT_EQ(u32_to_utf8(std::u32string(1, char32_t{0xD800})), "\uFFFD");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Answers as Python's bytes.decode("utf-8") accepts or refuses each input.
TEST(TextTest, ValidUtf8IsPythonsStrictDecoder) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text!", true},
      {"h\xc3\xa9llo w\xc3\xb6rld \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xed\x9f\xbf", true},       // last before the surrogates
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf5\x80\x80\x80", false},
      {"abcdefgh\xff", false},  // after an ASCII run
      {"\xef\xbf\xbd", true},   // U+FFFD itself
      {"12345678\xe2\x82\xac"
       "12345678",
       true},
      {"\xe2\x82", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace korvane
