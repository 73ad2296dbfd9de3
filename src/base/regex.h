// Regular expressions with Python `re` semantics on UTF-8 text, over PCRE2 (UTF, UCP, JIT).
// Match offsets are code-point offsets, as Python reports them. A compiled Regex is
// immutable and may be shared; matching allocates its own match data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct RegexMatch {
  // Code-point offsets of the whole match (group 0) and of each group; -1 when a group
  // did not take part.
  std::vector<long> starts;
  std::vector<long> ends;
  std::vector<std::string> groups;  // text of each group ("" when it did not take part)
  std::vector<bool> matched;        // whether each group took part

  long start(int g = 0) const { return starts[g]; }
  long end(int g = 0) const { return ends[g]; }
  const std::string& group(int g = 0) const { return groups[g]; }
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kVerbose = 8 };

  // Compiles a Python-syntax pattern. Throws std::invalid_argument on a bad pattern.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search: first match anywhere.
  std::optional<RegexMatch> search(std::string_view text) const;
  // re.match: match anchored at the start.
  std::optional<RegexMatch> match(std::string_view text) const;
  // re.fullmatch.
  std::optional<RegexMatch> fullmatch(std::string_view text) const;
  // re.finditer / findall: non-overlapping matches left to right (empty matches handled
  // as Python 3.7+ does).
  std::vector<RegexMatch> finditer(std::string_view text) const;
  // re.sub with a literal replacement text (backslash escapes and \1, \g<name> as Python).
  std::string sub(std::string_view replacement, std::string_view text, int count = 0) const;
  // re.sub with a function.
  std::string sub(const std::function<std::string(const RegexMatch&)>& fn, std::string_view text,
                  int count = 0) const;
  // re.split.
  std::vector<std::string> split(std::string_view text) const;
  bool matches_anywhere(std::string_view text) const { return search(text).has_value(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
