/*
 * Implements Python-style string operations on UTF-8 bytes: decoding and encoding single code
 * points, validation, whitespace splitting and stripping, case mapping and code-point-indexed
 * slicing. utf8_next is the decoder the rest builds on. byte_offset_of, cp_len, the whitespace
 * scanners and utf8_to_u32 all advance through it, and most of them skip it for bytes below 0x80.
 * Splitting, word counting and stripping share py_isspace as their one definition of whitespace,
 * so they agree with each other. Case mapping stays in plain C++ for pure-ASCII input and hands
 * anything else to ICU's root-locale mapping.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace korvane {

namespace {

// True for a UTF-8 continuation byte, whose top two bits are 10 (0x80 to 0xBF).
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte offset of code point `n` (or s.size() when the text is shorter).
size_t byte_offset_of(std::string_view s, size_t n) {
  // Each step consumes one code point, so a malformed sequence still counts as one, as in cp_len;
  // for "aé" and n = 2, pos goes 0, 1, 3.
  size_t pos = 0;
  while (n > 0 && pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(s, pos);
    }
    --n;
  }
  return pos;
}

// Decides whether icu_case may take its byte-wise ASCII path.
bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Byte length of the whitespace code point at `pos`, or 0 when it is not whitespace.
size_t space_len_at(std::string_view s, size_t pos) {
  // Precondition: pos < s.size(). Multi-byte whitespace such as U+3000 returns its full length
  // (3), so callers skip it in one step.
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return py_isspace(b) ? 1 : 0;
  size_t next = pos;
  char32_t c = utf8_next(s, next);
  return py_isspace(c) ? next - pos : 0;
}

// Byte length of the whitespace code point ending at `end` (exclusive), or 0.
size_t space_len_before(std::string_view s, size_t end) {
  // Precondition: end > 0. Steps back to the probable lead byte, then decodes forward; only a code
  // point that ends exactly at `end` can count.
  unsigned char b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) return py_isspace(b) ? 1 : 0;
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
  size_t next = start;
  char32_t c = utf8_next(s, next);
  if (next != end) return 0;  // malformed tail: U+FFFD is not whitespace
  return py_isspace(c) ? end - start : 0;
}

// For ASCII text only A-Z and a-z change, which is also what the full Unicode mapping does to
// ASCII, so the fast path gives the same result.
std::string icu_case(std::string_view s, bool lower) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // Whole-string mapping so that context rules (final sigma) and one-to-many mappings
  // ("İ" -> "i̇", "ß" -> "SS") match Python's str.lower()/upper().
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives the language-neutral mappings rather than Turkish or Lithuanian rules.
  if (lower) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  // fromUTF8 turned any ill-formed input bytes into U+FFFD, so the output is well-formed UTF-8.
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most stored text is ASCII.
    if (i + 8 <= n) {
      // memcpy reads the eight bytes without an unaligned load; the mask keeps each byte's high
      // bit, and zero means all eight are ASCII.
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong two-byte forms and F5 to FF begin nothing valid, so
    // those lead bytes fall through to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Only the second byte has a range that depends on the lead byte; later bytes need just the 10
    // prefix. Example: E0 80 80 fails here because 0x80 < 0xA0.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

char32_t utf8_next(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  unsigned char b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // Each branch keeps the lead byte's payload bits and narrows the second byte's range as
  // is_valid_utf8 does, so a sequence decodes to a code point only when the validator would accept
  // it.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead byte is one U+FFFD of one byte.
    ++pos;
    return 0xFFFD;
  }
  size_t p = pos + 1;
  for (int i = 0; i < need; ++i, ++p) {
    // Truncated at the end of the text: every byte read so far is consumed.
    if (p >= n) {
      pos = p;
      return 0xFFFD;
    }
    unsigned char b = static_cast<unsigned char>(s[p]);
    unsigned char l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      pos = p;  // the offending byte starts the next read
      return 0xFFFD;
    }
    // Example: E2 82 AC starts with cp = 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = p;
  return cp;
}

void utf8_append(std::string& out, char32_t c) {
  // Example: U+20AC is below 0x10000 and takes three bytes, E2 82 AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool py_isspace(char32_t c) {
  // Tab through carriage return, the separators 0x1C to 0x1F, and the space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so U+200B is not whitespace here.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Calls fn(start, end) for each whitespace-separated word of `s`, as str.split() finds them.
template <typename Fn>
void each_word(std::string_view s, Fn&& fn) {
  // Leading whitespace is skipped first, so an empty or all-whitespace text calls fn zero times.
  size_t pos = 0;
  const size_t n = s.size();
  while (pos < n) {
    size_t w;
    while (pos < n && (w = space_len_at(s, pos)) > 0) pos += w;
    if (pos >= n) break;
    size_t start = pos;
    // The word ends at the first whitespace code point, which the outer loop then skips; ASCII
    // bytes are tested without decoding.
    while (pos < n) {
      unsigned char b = static_cast<unsigned char>(s[pos]);
      if (b < 0x80) {
        if (py_isspace(b)) break;
        ++pos;
        continue;
      }
      size_t next = pos;
      // A malformed byte decodes as U+FFFD, which is not whitespace, so it stays inside the word.
      if (py_isspace(utf8_next(s, next))) break;
      pos = next;
    }
    fn(start, pos);
  }
}

}  // namespace

std::vector<std::string> py_split(std::string_view s) {
  std::vector<std::string> parts;
  // Each part is copied, so the result outlives `s`.
  each_word(s, [&](size_t start, size_t end) { parts.emplace_back(s.substr(start, end - start)); });
  return parts;
}

std::vector<std::string_view> py_split_views(std::string_view s) {
  std::vector<std::string_view> parts;
  each_word(s, [&](size_t start, size_t end) { parts.push_back(s.substr(start, end - start)); });
  return parts;
}

size_t py_word_count(std::string_view s) {
  size_t count = 0;
  each_word(s, [&](size_t, size_t) { ++count; });
  return count;
}

std::vector<std::string> py_split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {  // Python raises ValueError; the whole text is the one part instead
    parts.emplace_back(s);
    return parts;
  }
  // Example: "a,,b" split on "," gives "a", "", "b"; a text without the separator gives one part,
  // itself, and an empty text gives one empty part.
  size_t start = 0;
  while (true) {
    size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, hit - start));
    // The search resumes after the separator, so matches never overlap: "aaa" split on "aa" gives
    // "" and "a".
    start = hit + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string py_lstrip(std::string_view s) {
  size_t pos = 0, w;
  while (pos < s.size() && (w = space_len_at(s, pos)) > 0) pos += w;
  return std::string(s.substr(pos));
}

std::string py_rstrip(std::string_view s) {
  size_t end = s.size(), w;
  while (end > 0 && (w = space_len_before(s, end)) > 0) end -= w;
  return std::string(s.substr(0, end));
}

std::string py_strip(std::string_view s) {
  size_t pos = 0, w;
  while (pos < s.size() && (w = space_len_at(s, pos)) > 0) pos += w;
  size_t end = s.size();
  while (end > pos && (w = space_len_before(s, end)) > 0) end -= w;
  return std::string(s.substr(pos, end - pos));
}

std::string py_lower(std::string_view s) { return icu_case(s, true); }
std::string py_upper(std::string_view s) { return icu_case(s, false); }

size_t cp_len(std::string_view s) {
  size_t count = 0, pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(s, pos);
    }
    // One count per utf8_next step, so each malformed sequence counts as one code point, the same
    // as in utf8_to_u32.
    ++count;
  }
  return count;
}

std::string cp_slice(std::string_view s, size_t start, size_t end) {
  // An empty or reversed range gives an empty string, as Python's s[3:1] does.
  if (end <= start) return {};
  size_t b0 = byte_offset_of(s, start);
  if (end == std::string::npos) return std::string(s.substr(b0));
  // The end is counted from b0 in the remaining text, so the prefix is scanned once. Example:
  // "héllo", 1, 3 gives b0 = 1, b1 = 1 + 3 = 4, "él".
  size_t b1 = b0 + byte_offset_of(s.substr(b0), end - start);
  return std::string(s.substr(b0, b1 - b0));
}

std::string cp_cut(std::string_view s, size_t n) {
  // byte_offset_of stops only on code point boundaries or the end, so the cut never splits a
  // sequence.
  return std::string(s.substr(0, byte_offset_of(s, n)));
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  // One slot per byte is never fewer than the code points decoded.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  // One byte per code point is the minimum; longer encodings grow the string.
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::string py_join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // No separator before the first part; an empty vector gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace korvane
