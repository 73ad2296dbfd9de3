// Finds which of a fixed set of keywords occur as byte substrings of a text, in one pass
// (an Aho-Corasick automaton). Built once, then immutable: any thread may call find().
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

class KeywordMatcher {
 public:
  // The keywords are copied into the automaton; an empty keyword occurs in every text.
  explicit KeywordMatcher(const std::vector<std::string_view>& keywords);

  // found[i] is true when keywords[i] occurs in `text` (same answer as text.find(k) != npos).
  std::vector<bool> find(std::string_view text) const;

  size_t size() const { return keyword_count_; }

 private:
  // Bytes that occur in no keyword share one column of the transition table.
  uint8_t column_[256] = {};
  int columns_ = 1;
  // Full transition table (failure links folded in): next_[state * columns_ + column].
  std::vector<uint32_t> next_;
  // Keywords ending at each state, own and inherited through failure links.
  std::vector<std::vector<uint32_t>> outputs_;
  size_t keyword_count_ = 0;
};

}  // namespace korvane
