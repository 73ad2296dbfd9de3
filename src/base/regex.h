// Regular expressions with Python `re` semantics on UTF-8 text, over PCRE2 (UTF, UCP, JIT).
// Match offsets are code-point offsets, as Python reports them. A compiled Regex is
// immutable and may be shared; matching allocates its own match data.
//
// Where PCRE2 and Python differ the pattern is rewritten: \Z, \v, \s/\S (Python's
// whitespace list), "{,n}", "[" inside a set, \uXXXX, \UXXXXXXXX, \N{name}, the
// Turkish i under IGNORECASE, inline (?x) and (?a). Escapes Python rejects (\p, \K, \z,
// \h ...) are rejected. Known remaining differences: with (?a) and IGNORECASE, U+017F and
// U+212A still match s and k; PCRE2-only syntax that Python rejects (e.g. (?|...), (?R))
// is accepted; a runaway backtracking match stops at PCRE2's match limit and counts as no
// match; split() gives "" for a group that did not take part (Python gives None).
// Malformed UTF-8 in a subject is read as U+FFFD (see utf8_next), so offsets agree with
// cp_len() and sub()/split() return the repaired text.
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

// A subject text checked once for valid UTF-8 (malformed sequences read as U+FFFD, as
// elsewhere), so that several patterns can run over it without checking it again.
// Refers to `text` when it is valid: the caller keeps that text alive and unchanged.
class RegexSubject {
 public:
  explicit RegexSubject(std::string_view text);
  RegexSubject(const RegexSubject&) = delete;
  RegexSubject& operator=(const RegexSubject&) = delete;

  // Takes `text` without checking it. Precondition: it is valid UTF-8, e.g. the result of
  // sub() over a RegexSubject with valid replacement texts.
  static std::unique_ptr<RegexSubject> trusted(std::string text);

  std::string_view text() const { return text_; }

 private:
  RegexSubject() = default;
  std::string storage_;
  std::string_view text_;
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
  std::vector<RegexMatch> finditer(const RegexSubject& subject) const;
  // re.sub with a literal replacement text (backslash escapes and \1, \g<name> as Python).
  // Throws std::invalid_argument for a template Python rejects (bad escape, unknown group).
  std::string sub(std::string_view replacement, std::string_view text, int count = 0) const;
  // re.sub with a function.
  std::string sub(const std::function<std::string(const RegexMatch&)>& fn, std::string_view text,
                  int count = 0) const;
  std::string sub(const std::function<std::string(const RegexMatch&)>& fn,
                  const RegexSubject& subject, int count = 0) const;
  // re.split; with `maxsplit` > 0 at most that many splits, the rest of the text last.
  std::vector<std::string> split(std::string_view text, int maxsplit = 0) const;
  bool matches_anywhere(std::string_view text) const { return search(text).has_value(); }
  // bool(re.search) over a checked subject, without building the match.
  bool matches_anywhere(const RegexSubject& subject) const;

  // Number of capturing groups (re.Pattern.groups).
  int group_count() const;
  // Number of the named group (re.Pattern.groupindex[name]); -1 when there is none.
  int group_index(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
