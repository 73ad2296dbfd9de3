// Unicode text helpers with Python's str semantics on UTF-8 data.
// Lengths and offsets count code points, never bytes. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// str.split(): splits on runs of Python whitespace (str.isspace) and drops empty parts.
std::vector<std::string> py_split(std::string_view s);
// str.split() as views into `s` (valid while `s` lives).
std::vector<std::string_view> py_split_views(std::string_view s);
// len(str.split()), without building the parts.
size_t py_word_count(std::string_view s);
// str.split(sep) with an explicit, non-empty separator (keeps empty parts).
std::vector<std::string> py_split(std::string_view s, std::string_view sep);

// str.strip() / lstrip() / rstrip() with Python's whitespace set.
std::string py_strip(std::string_view s);
std::string py_lstrip(std::string_view s);
std::string py_rstrip(std::string_view s);

// str.lower(): full Unicode lower-casing ("İ" becomes "i̇", "ΣΑ" becomes "σα").
std::string py_lower(std::string_view s);
std::string py_upper(std::string_view s);

// len(str): number of code points.
size_t cp_len(std::string_view s);
// s[start:end] in code points (Python slice semantics for non-negative bounds; end clamps).
std::string cp_slice(std::string_view s, size_t start, size_t end = std::string::npos);
// s[:n]: the first n code points, never splitting a UTF-8 sequence.
std::string cp_cut(std::string_view s, size_t n);

// str.isspace() on a single code point.
bool py_isspace(char32_t c);

// Whether `s` is well-formed UTF-8 as Python's strict decoder sees it: no overlong forms,
// no surrogates, nothing past U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

// Decodes UTF-8 to code points (invalid bytes become U+FFFD) and back.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
// Reads the code point starting at byte `pos` and advances `pos` past it. A malformed
// sequence reads as U+FFFD and advances over its maximal ill-formed part, as Python's
// "replace" decoder does. Precondition: pos < s.size().
char32_t utf8_next(std::string_view s, size_t& pos);
// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void utf8_append(std::string& out, char32_t c);

// " ".join(parts) etc.
std::string py_join(const std::vector<std::string>& parts, std::string_view sep);

// str.startswith / endswith / in.
inline bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

}  // namespace korvane
