/*
 * These tests check a WordPiece tokenizer whose ids are positions in the vocabulary list it is
 * built from. tokenize lower-cases, strips accents, drops control characters, and makes each
 * punctuation or CJK character its own word. It then splits each word into a vocabulary piece plus
 * "##" continuations, and a word that cannot be fully split becomes one [UNK]. encode wraps the
 * ids in [CLS] and [SEP] within a length limit.
 */
#include "embedding/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace korvane::embedding {
namespace {

// List position is the id: [CLS] is 2, [SEP] is 3, hello is 4, world is 5.
WordpieceTokenizer small_vocab() {
  return WordpieceTokenizer({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello",  "world", ",",
                             "!",     "?",     "un",    "##aff", "##able", "play",  "##ing",
                             "cafe",  "naive", "中",    "文",    "e",      "##e",   "$",
                             "'",     "s",     "don",   "t",     "a",      "##b",   "##c"});
}

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> pieces;
};

TEST(WordpieceTokenizerTest, TokenisesTheUncasedForm) {
  const std::string long_word(101, 'a');
  // 100 characters that split as "a" plus 99 "##b" pieces, which gives exactly 100 pieces.
  const std::string hundred = std::string(1, 'a') + std::string(99, 'b');
  const Case cases[] = {
      {"lower-cases and splits punctuation", "Hello, WORLD!", {"hello", ",", "world", "!"}},
      {"strips accents", "Naïve CAFÉ", {"naive", "cafe"}},
      {"continuation pieces", "unaffable playing", {"un", "##aff", "##able", "play", "##ing"}},
      {"unknown word is one [UNK]", "hello xyz world", {"hello", "[UNK]", "world"}},
      {"a word partly in pieces is [UNK]", "playz", {"[UNK]"}},
      {"CJK characters stand apart", "中文hello", {"中", "文", "hello"}},
      {"ASCII symbols are punctuation", "$hello", {"$", "hello"}},
      {"apostrophes split words", "don't", {"don", "'", "t"}},
      {"control characters dropped, white space kept",
       "hel\x01lo\tworld\u00a0!",
       {"hello", "world", "!"}},
      {"Unicode punctuation splits",
       "hello\u2014world\u00bf",
       {"hello", "[UNK]", "world", "[UNK]"}},
      {"empty text", "", {}},
      {"white space only", " \n\t ", {}},
  };
  const WordpieceTokenizer tok = small_vocab();
  for (const auto& c : cases) {
    EXPECT_EQ(tok.tokenize(c.text), c.pieces) << c.name;
  }
  // A word of more than 100 characters is [UNK] even when its pieces exist; 100 is cut.
  EXPECT_EQ(tok.tokenize(long_word), std::vector<std::string>{"[UNK]"});
  const auto pieces = tok.tokenize(hundred);
  ASSERT_EQ(pieces.size(), 100u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "##b");
}

TEST(WordpieceTokenizerTest, PunctuationIsItsOwnWord) {
  EXPECT_EQ(
      WordpieceTokenizer::basic_words("a\u2014b \u201cq\u201d e.g."),
      (std::vector<std::string>{"a", "\u2014", "b", "\u201c", "q", "\u201d", "e", ".", "g", "."}));
}

TEST(WordpieceTokenizerTest, EncodeAddsSpecialTokensAndTruncates) {
  const WordpieceTokenizer tok = small_vocab();
  // The limit counts both special tokens: with 4 the third word is dropped, with 2 only [CLS] and
  // [SEP] remain, and empty text gives just those two.
  EXPECT_EQ(tok.encode("hello world", 16), (std::vector<int32_t>{2, 4, 5, 3}));
  EXPECT_EQ(tok.encode("hello world hello", 4), (std::vector<int32_t>{2, 4, 5, 3}));
  EXPECT_EQ(tok.encode("hello", 2), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(tok.encode("", 8), (std::vector<int32_t>{2, 3}));
}

TEST(WordpieceTokenizerTest, VocabularyNeedsSpecialTokens) {
  // This list lacks [PAD] and [UNK], and construction throws Error.
  EXPECT_THROW(WordpieceTokenizer({"[CLS]", "[SEP]", "hello"}), Error);
}

}  // namespace
}  // namespace korvane::embedding
