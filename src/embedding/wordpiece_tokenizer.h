// WordPiece tokenisation of the uncased BERT vocabulary: text is cleaned (NUL, U+FFFD and
// control characters dropped, white space made plain spaces), CJK ideographs are set apart,
// words are lower-cased, stripped of accents (canonical decomposition, non-spacing marks
// dropped) and split at punctuation, then cut greedily into the longest vocabulary pieces
// ("##" marks a piece inside a word). A word longer than MAX_WORD_CHARS code points, or one
// that cannot be cut into pieces, becomes UNK_TOKEN.
//
// Immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::embedding {

inline constexpr const char* CLS_TOKEN = "[CLS]";
inline constexpr const char* SEP_TOKEN = "[SEP]";
inline constexpr const char* UNK_TOKEN = "[UNK]";
inline constexpr size_t MAX_WORD_CHARS = 100;

class WordpieceTokenizer {
 public:
  // `vocab` holds one piece per id (a piece listed twice keeps its last id). Throws Error
  // when [CLS], [SEP] or [UNK] is missing.
  explicit WordpieceTokenizer(std::vector<std::string> vocab);

  // Reads vocab.txt: one piece per line, the line number is its id (only the line feed is
  // removed). Throws Error when the file cannot be read or lacks a special piece.
  static WordpieceTokenizer from_file(const std::filesystem::path& vocab_file);

  // The words of `text` after cleaning, lower-casing, accent stripping and punctuation
  // splitting (before pieces).
  static std::vector<std::string> basic_words(std::string_view text);

  // The pieces of `text`, "##" marking continuations, UNK_TOKEN for a word without pieces.
  std::vector<std::string> tokenize(std::string_view text) const;

  // [CLS], the ids of the pieces, [SEP]; the pieces are cut so that the whole holds at most
  // `max_length` ids (at least 2).
  std::vector<int32_t> encode(std::string_view text, size_t max_length) const;

  size_t vocab_size() const { return vocab_size_; }
  // The id of a piece, or -1.
  int32_t id_of(std::string_view piece) const;

 private:
  void append_pieces(const std::string& word, std::vector<std::string>* out) const;

  std::unordered_map<std::string, int32_t> ids_;
  size_t vocab_size_ = 0;
  int32_t cls_ = -1, sep_ = -1, unk_ = -1;
};

}  // namespace korvane::embedding
