#include "base/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

namespace korvane {
namespace {

using Span = std::tuple<long, long, std::string>;

std::vector<Span> spans(const Regex& re, std::string_view text) {
  std::vector<Span> out;
  for (const auto& m : re.finditer(text)) out.emplace_back(m.start(), m.end(), m.group());
  return out;
}

// Expected spans are what Python 3's [(m.start(), m.end(), m.group()) for m in
// re.finditer(pattern, text, flags)] gives: code-point offsets, Unicode classes.
TEST(RegexTest, FinditerMatchesPython) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* text;
    std::vector<Span> expected;
  } cases[] = {
      {R"(\w+)",
       0,
       "héllo wörld 😀 naïve_1 ٣٤",
       {{0, 5, "héllo"}, {6, 11, "wörld"}, {14, 21, "naïve_1"}, {22, 24, "٣٤"}}},
      {R"(\bwörld\b)", 0, "héllo wörld! wörlds", {{6, 11, "wörld"}}},
      {R"(\w*)", 0, "ab c", {{0, 2, "ab"}, {2, 2, ""}, {3, 4, "c"}, {4, 4, ""}}},
      {R"(^\w)", Regex::kMultiline, "ab\ncd\n", {{0, 1, "a"}, {3, 4, "c"}}},
      {R"(\w$)", Regex::kMultiline, "ab\ncd\n", {{1, 2, "b"}, {4, 5, "d"}}},
      {".", Regex::kDotAll, "a\nb", {{0, 1, "a"}, {1, 2, "\n"}, {2, 3, "b"}}},
      {".", 0, "a\nb", {{0, 1, "a"}, {2, 3, "b"}}},
      // Python's whitespace: U+001C and U+0085 are spaces, U+180E is not.
      {R"(\s+)",
       0,
       "a\x1c"
       "b\u180e"
       "c\u3000"
       "d\u0085"
       "e",
       {{1, 2, "\x1c"}, {5, 6, "\u3000"}, {7, 8, "\u0085"}}},
      {R"(\d+)", 0, "x٣٤y12", {{1, 3, "٣٤"}, {4, 6, "12"}}},
      // Digits are every Unicode decimal digit, in and out of a set, unless (?a) is given.
      {R"([\d-]+)", 0, "a𝟘-٣b", {{1, 4, "𝟘-٣"}}},
      {R"([^\d\s]+)", 0, "1ab 2٣c", {{1, 3, "ab"}, {6, 7, "c"}}},
      {R"(\D+)", 0, "٣x१y3", {{1, 2, "x"}, {3, 4, "y"}}},
      {R"((?a)\d+)", 0, "٣12", {{1, 3, "12"}}},
      {R"((?x) [#]\w+  # tag [not a set
          \ x)",
       0,
       "#tag x #b x",
       {{0, 6, "#tag x"}, {7, 11, "#b x"}}},
      {"a{,2}", 0, "aaa", {{0, 2, "aa"}, {2, 3, "a"}, {3, 3, ""}}},
      {"x{1,2", 0, "x{1,2", {{0, 5, "x{1,2"}}},
      {R"((?P<q>["'])(.*?)(?P=q))", 0, "say \"hï\" or 'yo'", {{4, 8, "\"hï\""}, {12, 16, "'yo'"}}},
      {R"(\u00e9\N{LATIN SMALL LETTER E WITH ACUTE}\x41)", 0, "ééA", {{0, 3, "ééA"}}},
      {"[[:alpha:]]+", 0, "a:[ hal]]", {{6, 9, "l]]"}}},  // no POSIX classes in Python
      {R"([^\S\n]+)", 0, "a \t\nb\x1c", {{1, 3, " \t"}, {5, 6, "\x1c"}}},
      // Malformed UTF-8 reads as one U+FFFD per bad sequence, as cp_len counts it.
      {"b",
       0,
       "a\xff\xe2\x82"
       "b",
       {{3, 4, "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans(Regex(c.pattern, c.flags), c.text), c.expected) << c.pattern;
  }
}

TEST(RegexTest, IgnoreCaseFollowsPython) {
  struct Case {
    const char* pattern;
    const char* text;
    bool full;
  } cases[] = {
      {"straße", "STRASSE", false},  // no full case folding
      {"straße", "STRAẞE", true},
      {"émile", "ÉMILE", true},
      {"I", "ı", true},  // Python joins i, I, U+0130 and U+0131
      {"[a-z]+", "Iİı", true},
      {"[^i]", "ı", false},
      {"[a-z+-]+", "a+-Iİı", true},
      {"[a-z+-]", ":", false},  // the trailing "-" stays a literal
      {"k", "\u212a", true},    // Kelvin sign
      {"(?-i:a)b", "aB", true},
      {"(?-i:a)b", "AB", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, Regex::kIgnoreCase).fullmatch(c.text).has_value(), c.full)
        << c.pattern << " " << c.text;
  }
  EXPECT_TRUE(Regex("(?i)ı").fullmatch("I").has_value());
  EXPECT_FALSE(Regex("ı").fullmatch("I").has_value());
}

TEST(RegexTest, AnchorsAndGroups) {
  EXPECT_FALSE(Regex(R"(a\Z)").search("a\n"));
  EXPECT_TRUE(Regex("a$").search("a\n"));
  auto full = Regex("a|ab").fullmatch("ab");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->end(), 2);
  EXPECT_FALSE(Regex("b").match("ab"));
  EXPECT_EQ(Regex("a").match("ab")->end(), 1);

  Regex re(R"((?<=é)(\w)(x)?)");
  auto m = re.search("😀éa");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 2);
  EXPECT_EQ(m->end(1), 3);
  EXPECT_EQ(m->start(2), -1);
  EXPECT_FALSE(m->matched[2]);
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(Regex(R"((?P<user>\w+)@(?P<host>\w+))").group_index("host"), 2);
  EXPECT_EQ(re.group_count(), 2);
}

TEST(RegexTest, SubAndSplitMatchPython) {
  Regex mail(R"((?P<word>\w+)@(\w+))");
  EXPECT_EQ(mail.sub(R"(\2:\g<word>\n\g<0>\\)", "mail jöhn@exämple now"),
            "mail exämple:jöhn\njöhn@exämple\\ now");
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(Regex("^", Regex::kMultiline).sub("> ", "a\nb\n"), "> a\n> b\n> ");
  EXPECT_EQ(Regex("$").sub("!", "a\n"), "a!\n!");
  EXPECT_EQ(Regex("a").sub("b", "aaa", 2), "bba");
  EXPECT_EQ(Regex("a").sub("b", "aaa", -1), "aaa");
  EXPECT_EQ(Regex("(a)|b").sub(R"([\1])", "ab"), "[a][]");
  EXPECT_EQ(Regex("a").sub(R"(\0\101\&\t)", "a"), std::string("\0A\\&\t", 5));
  EXPECT_EQ(
      Regex(R"((\d+))").sub([](const RegexMatch& m) { return m.group(1) + m.group(1); }, "x1 y22"),
      "x11 y2222");

  using SplitParts = std::vector<std::string>;
  EXPECT_EQ(Regex(R"((,)\s*)").split("a, b,c"), (SplitParts{"a", ",", "b", ",", "c"}));
  EXPECT_EQ(Regex(R"(\b)").split("a b"), (SplitParts{"", "a", " ", "b", ""}));
  EXPECT_EQ(Regex("x*").split("axbc"), (SplitParts{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("(a)|b").split("xaybz"), (SplitParts{"x", "a", "y", "", "z"}));
  // maxsplit: the rest of the text stays whole in the last part.
  EXPECT_EQ(Regex(R"(\s)").split("a b c d", 2), (SplitParts{"a", "b", "c d"}));
  EXPECT_EQ(Regex(R"((,))").split("a,b,c", 1), (SplitParts{"a", ",", "b,c"}));
}

TEST(RegexTest, RejectsWhatPythonRejects) {
  for (const char* bad : {R"(\p{L})", R"(\K)", "(*UTF)a", "[a", R"(\z)", R"(\h)", "(?L)a"}) {
    EXPECT_THROW(Regex{bad}, std::invalid_argument) << bad;
  }
  Regex two("(a)(b)");
  for (const char* bad : {R"(\q)", R"(\3)", R"(\g<nope>)", R"(\g<x)"}) {
    EXPECT_THROW(two.sub(bad, "ab"), std::invalid_argument) << bad;
  }
}

// Exponential backtracking stops at the match limit and reads as no match; a later match
// with the same pattern works.
TEST(RegexTest, RunawayBacktrackingIsNoMatch) {
  Regex runaway("(a+)+$");
  std::string hostile = std::string(40, 'a') + "!";
  EXPECT_FALSE(runaway.match(hostile).has_value());
  EXPECT_TRUE(runaway.match("aaa").has_value());
}

// Deep nesting outgrows the JIT stack: the interpreter, under its heap limit, finishes.
TEST(RegexTest, DeepMatchFallsBackToTheInterpreter) {
  Regex deep("(?:(a)|b)*c");
  EXPECT_TRUE(deep.search(std::string(20000, 'a') + "c").has_value());
}

}  // namespace
}  // namespace korvane
