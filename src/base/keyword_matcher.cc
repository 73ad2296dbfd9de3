/*
 * Builds the automaton once in the constructor and answers find() from it. The constructor gives
 * each keyword byte a column, grows a trie of keyword bytes, then walks it breadth-first. That
 * walk folds failure links into the full transition table next_ and appends each state's
 * failure-state outputs to its own. find() then makes one table lookup per text byte and marks
 * every keyword listed at each state it reaches.
 */
#include "base/keyword_matcher.h"

#include <deque>

namespace korvane {

KeywordMatcher::KeywordMatcher(const std::vector<std::string_view>& keywords)
    : keyword_count_(keywords.size()) {
  for (auto k : keywords) {
    for (unsigned char b : k) {
      // Columns are numbered from 1, so column 0 is shared by every byte absent from all keywords;
      // for example, keywords "ab" and "b" give a→1, b→2 and columns_ 3.
      if (column_[b] == 0) column_[b] = static_cast<uint8_t>(columns_++);
    }
  }
  // The trie, with 0 standing for "no edge" (the root is never a child).
  std::vector<std::vector<uint32_t>> child(1, std::vector<uint32_t>(columns_, 0));
  outputs_.assign(1, {});
  for (uint32_t i = 0; i < keywords.size(); ++i) {
    uint32_t s = 0;
    for (unsigned char b : keywords[i]) {
      uint32_t& edge = child[s][column_[b]];
      if (edge == 0) {
        edge = static_cast<uint32_t>(child.size());
        child.emplace_back(columns_, 0);
        outputs_.emplace_back();
      }
      s = edge;
    }
    outputs_[s].push_back(i);
  }
  // Breadth-first: each state's missing edges follow its failure state's, whose table is
  // already complete.
  const size_t states = child.size();
  next_.assign(states * columns_, 0);
  std::vector<uint32_t> fail(states, 0);
  std::deque<uint32_t> queue;
  for (int c = 0; c < columns_; ++c) {
    uint32_t t = child[0][c];
    next_[c] = t;
    if (t != 0) queue.push_back(t);
  }
  while (!queue.empty()) {
    uint32_t s = queue.front();
    queue.pop_front();
    const auto& inherited = outputs_[fail[s]];
    outputs_[s].insert(outputs_[s].end(), inherited.begin(), inherited.end());
    for (int c = 0; c < columns_; ++c) {
      uint32_t t = child[s][c];
      if (t != 0) {
        fail[t] = next_[fail[s] * columns_ + c];
        next_[s * columns_ + c] = t;
        queue.push_back(t);
      } else {
        next_[s * columns_ + c] = next_[fail[s] * columns_ + c];
      }
    }
  }
}

std::vector<bool> KeywordMatcher::find(std::string_view text) const {
  std::vector<bool> found(keyword_count_, false);
  // The root's outputs hold the indexes of empty keywords, so these match even an empty text.
  for (uint32_t i : outputs_[0]) found[i] = true;
  uint32_t s = 0;
  for (unsigned char b : text) {
    s = next_[s * columns_ + column_[b]];
    for (uint32_t i : outputs_[s]) found[i] = true;
  }
  return found;
}

}  // namespace korvane
