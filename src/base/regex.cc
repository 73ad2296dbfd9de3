#include "base/regex.h"

#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/text.h"

namespace korvane {

namespace {

// Bounds on one match, so that runaway backtracking over hostile text fails (as no match)
// instead of running for minutes or taking gigabytes: PCRE2's match limit, and its heap
// limit (KiB) for the interpreter, which a match that outgrows the JIT stack falls back
// to. Set once, then only read, so every thread may share it.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKib = 128 * 1024;

pcre2_match_context* match_limits() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_heap_limit(c, kHeapLimitKib);
    return c;
  }();
  return context;
}

// Python's str.isspace() set, spelled out: PCRE2's \s differs (it leaves out U+001C to
// U+001F and U+0085, and counts U+180E).
constexpr std::string_view kSpaces =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";

// Python's \d without re.ASCII: the decimal digits (category Nd) of Python 3.11's Unicode
// 14 tables. Spelled out rather than left to PCRE2's \d because a class of code points
// lets the JIT skip ahead to a possible first character; a property test makes it try
// every position, which costs several times more on long texts.
constexpr std::string_view kDigits =
    "0-9\\x{660}-\\x{669}\\x{6f0}-\\x{6f9}\\x{7c0}-\\x{7c9}\\x{966}-\\x{96f}\\x{9e6}-\\x{9ef}\\x{"
    "a66}-"
    "\\x{a6f}\\x{ae6}-\\x{aef}\\x{b66}-\\x{b6f}\\x{be6}-\\x{bef}\\x{c66}-\\x{c6f}\\x{ce6}-"
    "\\x{cef}\\x{d66}-\\x{d6f}\\x{de6}-\\x{def}\\x{e50}-\\x{e59}\\x{ed0}-\\x{ed9}\\x{f20}-"
    "\\x{f29}\\x{1040}-\\x{1049}\\x{1090}-\\x{1099}\\x{17e0}-\\x{17e9}\\x{1810}-\\x{1819}\\x{1946}-"
    "\\x{194f}\\x{19d0}-\\x{19d9}\\x{1a80}-\\x{1a89}\\x{1a90}-\\x{1a99}\\x{1b50}-\\x{1b59}\\x{1bb0}"
    "-"
    "\\x{1bb9}\\x{1c40}-\\x{1c49}\\x{1c50}-\\x{1c59}\\x{a620}-\\x{a629}\\x{a8d0}-\\x{a8d9}\\x{a900}"
    "-"
    "\\x{a909}\\x{a9d0}-\\x{a9d9}\\x{a9f0}-\\x{a9f9}\\x{aa50}-\\x{aa59}\\x{abf0}-\\x{abf9}\\x{ff10}"
    "-"
    "\\x{ff19}\\x{104a0}-\\x{104a9}\\x{10d30}-\\x{10d39}\\x{11066}-\\x{1106f}\\x{110f0}-"
    "\\x{110f9}\\x{11136}-\\x{1113f}\\x{111d0}-\\x{111d9}\\x{112f0}-\\x{112f9}\\x{11450}-"
    "\\x{11459}\\x{114d0}-\\x{114d9}\\x{11650}-\\x{11659}\\x{116c0}-\\x{116c9}\\x{11730}-"
    "\\x{11739}\\x{118e0}-\\x{118e9}\\x{11950}-\\x{11959}\\x{11c50}-\\x{11c59}\\x{11d50}-"
    "\\x{11d59}\\x{11da0}-\\x{11da9}\\x{16a60}-\\x{16a69}\\x{16ac0}-\\x{16ac9}\\x{16b50}-"
    "\\x{16b59}\\x{1d7ce}-\\x{1d7ff}\\x{1e140}-\\x{1e149}\\x{1e2f0}-\\x{1e2f9}\\x{1e950}-"
    "\\x{1e959}\\x{1fbf0}-\\x{1fbf9}";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

[[noreturn]] void bad_pattern(const std::string& what, std::string_view pattern) {
  throw std::invalid_argument("bad regular expression: " + what + " in " + std::string(pattern));
}

// Rewrites a Python `re` pattern into PCRE2 syntax with the same meaning. Python-only or
// differently-meant constructs are translated; escapes Python rejects are rejected.
class Translator {
 public:
  Translator(std::string_view p, bool verbose, bool caseless, bool ascii = false)
      : p_(p), ascii_(ascii) {
    scopes_.push_back({verbose, caseless});
  }

  std::string run() {
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (in_class_) {
        class_char(c);
        continue;
      }
      if (scope().verbose) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
          ++i_;
          continue;
        }
        if (c == '#') {
          while (i_ < p_.size() && p_[i_] != '\n') ++i_;
          continue;
        }
      }
      switch (c) {
        case '\\':
          escape(false);
          break;
        case '[':
          open_class();
          break;
        case '(':
          open_group();
          break;
        case ')':
          if (scopes_.size() > 1) scopes_.pop_back();
          out_ += c;
          ++i_;
          break;
        case '{':
          brace();
          break;
        case '.':
        case '^':
        case '$':
        case '|':
        case '*':
        case '+':
        case '?':
        case '}':
          out_ += c;
          ++i_;
          break;
        default: {
          size_t start = i_;
          char32_t cp = utf8_next(p_, i_);
          literal(cp, p_.substr(start, i_ - start));
        }
      }
    }
    if (in_class_) bad_pattern("unterminated character set", p_);
    return out_;
  }

  bool ascii_only() const { return ascii_; }

 private:
  struct Scope {
    bool verbose;
    bool caseless;
  };

  std::string_view p_;
  size_t i_ = 0;
  std::string out_;
  bool in_class_ = false;
  size_t class_start_ = 0;  // index just past "[" or "[^"
  bool ascii_;
  std::vector<Scope> scopes_;
  // Inside a set: the last single character (a possible range start), a pending range
  // start after "-", and whether the set covers one of the dotted/dotless i letters.
  long last_single_ = -1;
  long range_from_ = -1;
  bool class_has_i_ = false;
  size_t class_out_start_ = 0;
  bool class_negated_ = false;
  bool class_has_not_space_ = false;

  const Scope& scope() const { return scopes_.back(); }

  // Under IGNORECASE Python treats i, I, U+0130 and U+0131 as one letter; PCRE2 pairs
  // only i with I.
  bool turkish_i_fix() const { return scope().caseless && !ascii_; }
  static bool is_i_letter(char32_t c) { return c == 'i' || c == 'I' || c == 0x130 || c == 0x131; }
  static constexpr std::string_view kAllI = "iI\\x{130}\\x{131}";

  // Emits one literal code point, spelled as `text` in PCRE2 syntax.
  void literal(char32_t cp, std::string_view text) {
    if (!in_class_) {
      if (turkish_i_fix() && is_i_letter(cp)) {
        out_ += '[';
        out_ += kAllI;
        out_ += ']';
      } else {
        out_ += text;
      }
      return;
    }
    out_ += text;
    if (range_from_ >= 0) {
      char32_t lo = static_cast<char32_t>(range_from_);
      for (char32_t c : {char32_t{'I'}, char32_t{'i'}, char32_t{0x130}, char32_t{0x131}}) {
        if (lo <= c && c <= cp) class_has_i_ = true;
      }
      range_from_ = -1;
      last_single_ = -1;
    } else {
      if (is_i_letter(cp)) class_has_i_ = true;
      last_single_ = cp;
    }
  }

  void literal(char32_t cp) {
    std::string text;
    if (cp < 0x80 && is_ascii_letter(static_cast<char>(cp))) {
      text.push_back(static_cast<char>(cp));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
      text = buf;
    }
    literal(cp, text);
  }

  // A class escape such as \d: it cannot bound a range.
  void non_literal(std::string_view text) {
    out_ += text;
    last_single_ = range_from_ = -1;
  }

  void copy_until(char end) {
    size_t close = p_.find(end, i_);
    if (close == std::string_view::npos) bad_pattern("missing " + std::string(1, end), p_);
    out_.append(p_.substr(i_, close + 1 - i_));
    i_ = close + 1;
  }

  void open_class() {
    in_class_ = true;
    class_out_start_ = out_.size();
    out_ += '[';
    ++i_;
    class_negated_ = i_ < p_.size() && p_[i_] == '^';
    if (class_negated_) {
      out_ += '^';
      ++i_;
    }
    class_start_ = i_;
    last_single_ = range_from_ = -1;
    class_has_i_ = false;
    class_has_not_space_ = false;
  }

  // A set holding \S: PCRE2's own \S has the wrong space list and a set cannot subtract,
  // so the set becomes "its other members or a non-space" (negated: "a space that is
  // none of its other members").
  void close_class_with_not_space() {
    size_t body_at = class_out_start_ + 1 + (class_negated_ ? 1 : 0);
    std::string body = out_.substr(body_at);
    out_.resize(class_out_start_);
    if (!body.empty() && body[0] == '^') body.insert(body.begin(), '\\');
    std::string spaces = "[" + std::string(kSpaces) + "]";
    if (!class_negated_) {
      out_ += body.empty() ? "[^" + std::string(kSpaces) + "]"
                           : "(?:[" + body + "]|[^" + std::string(kSpaces) + "])";
    } else {
      out_ += body.empty() ? spaces : "(?:(?![" + body + "])" + spaces + ")";
    }
  }

  void class_char(char c) {
    if (c == ']' && i_ != class_start_) {
      if (turkish_i_fix() && class_has_i_) out_ += kAllI;
      in_class_ = false;
      ++i_;
      if (class_has_not_space_) {
        close_class_with_not_space();
      } else {
        out_ += ']';
      }
    } else if (c == '\\') {
      escape(true);
    } else if (c == '[') {
      // Python reads "[" in a set as itself; PCRE2 would see a POSIX class in "[:".
      ++i_;
      literal('[', "\\[");
    } else if (c == '-' && last_single_ >= 0 && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
      range_from_ = last_single_;
      last_single_ = -1;
      out_ += '-';
      ++i_;
    } else if (c == '-') {
      // A literal "-" is escaped: the letters appended before "]" must not turn it into a
      // range ("[+-]" would become "[+-iI...]").
      ++i_;
      literal('-', "\\-");
    } else {
      size_t start = i_;
      char32_t cp = utf8_next(p_, i_);
      literal(cp, p_.substr(start, i_ - start));
    }
  }

  void open_group() {
    std::string_view rest = p_.substr(i_);
    // "(*" starts a PCRE2 verb; Python reads it as a misplaced repeat.
    if (rest.starts_with("(*")) bad_pattern("nothing to repeat", p_);
    // Names and comments are copied as they stand.
    if (rest.starts_with("(?#") || rest.starts_with("(?P=") || rest.starts_with("(?P>")) {
      copy_until(')');
      return;
    }
    if (rest.starts_with("(?P<") ||
        (rest.starts_with("(?<") && !rest.starts_with("(?<=") && !rest.starts_with("(?<!"))) {
      scopes_.push_back(scope());
      copy_until('>');
      return;
    }
    if (rest.starts_with("(?(")) {
      scopes_.push_back(scope());
      out_ += "(?";
      i_ += 2;
      copy_until(')');
      return;
    }
    if (rest.starts_with("(?")) {
      size_t j = i_ + 2;
      std::string on, off;
      bool minus = false;
      while (j < p_.size() && (is_ascii_letter(p_[j]) || p_[j] == '-')) {
        if (p_[j] == '-') {
          minus = true;
        } else {
          (minus ? off : on) += p_[j];
        }
        ++j;
      }
      if (j > i_ + 2 && j < p_.size() && (p_[j] == ')' || p_[j] == ':')) {
        flag_group(on, off, p_[j] == ':', j);
        return;
      }
    }
    scopes_.push_back(scope());
    out_ += '(';
    ++i_;
  }

  // "(?aiLmsux)" or "(?imsx-imsx:...)": keeps the flags PCRE2 knows, applies the others here.
  void flag_group(const std::string& on, const std::string& off, bool scoped, size_t end) {
    Scope next = scope();
    std::string keep_on, keep_off;
    for (char f : on) {
      switch (f) {
        case 'i':
          next.caseless = true;
          keep_on += f;
          break;
        case 'm':
        case 's':
          keep_on += f;
          break;
        case 'x':
          next.verbose = true;
          break;
        case 'u':
          break;
        case 'a':
          if (scoped) bad_pattern("scoped ASCII flag is not supported", p_);
          ascii_ = true;
          break;
        default:
          bad_pattern(std::string("unknown flag ") + f, p_);
      }
    }
    for (char f : off) {
      switch (f) {
        case 'i':
          next.caseless = false;
          keep_off += f;
          break;
        case 'm':
        case 's':
          keep_off += f;
          break;
        case 'x':
          next.verbose = false;
          break;
        default:
          bad_pattern(std::string("unknown flag ") + f, p_);
      }
    }
    std::string flags = keep_on + (keep_off.empty() ? "" : "-" + keep_off);
    if (scoped) {
      scopes_.push_back(next);
      out_ += "(?" + flags + ":";
    } else {
      scopes_.back() = next;
      if (!flags.empty()) out_ += "(?" + flags + ")";
    }
    i_ = end + 1;
  }

  void brace() {
    // Python reads "{,n}" as "{0,n}" (PCRE2 10.42 reads it as literal text).
    size_t j = i_ + 1;
    if (j < p_.size() && p_[j] == ',') {
      size_t k = j + 1;
      while (k < p_.size() && is_digit(p_[k])) ++k;
      if (k < p_.size() && p_[k] == '}') {
        out_ += "{0";
        out_.append(p_.substr(j, k + 1 - j));
        i_ = k + 1;
        return;
      }
    }
    out_ += '{';
    ++i_;
  }

  void escape(bool in_class) {
    if (i_ + 1 >= p_.size()) bad_pattern("bad escape (end of pattern)", p_);
    char e = p_[i_ + 1];
    if (!is_ascii_letter(e) && !is_digit(e)) {
      // An escaped punctuation or non-ASCII character stands for itself in both.
      size_t start = i_;
      ++i_;
      char32_t cp = utf8_next(p_, i_);
      literal(cp, p_.substr(start, i_ - start));
      return;
    }
    i_ += 2;
    switch (e) {
      case 'a':
        literal('\a');
        return;
      case 'f':
        literal('\f');
        return;
      case 'n':
        literal('\n');
        return;
      case 'r':
        literal('\r');
        return;
      case 't':
        literal('\t');
        return;
      case 'v':
        literal('\v');
        return;  // PCRE2's \v would be any vertical space
      case 'd':
        if (ascii_) {
          non_literal("\\d");
        } else if (in_class) {
          if (range_from_ >= 0) bad_pattern("bad character range", p_);
          non_literal(kDigits);
        } else {
          out_ += "[";
          out_ += kDigits;
          out_ += "]";
        }
        return;
      case 'D':
        if (ascii_ || in_class) {
          non_literal("\\D");
        } else {
          out_ += "[^";
          out_ += kDigits;
          out_ += "]";
        }
        return;
      case 'w':
      case 'W':
        non_literal(std::string{'\\', e});
        return;
      case 'b':
        if (in_class) {
          literal('\b');
        } else {
          out_ += "\\b";
        }
        return;
      case 's':
        if (in_class) {
          non_literal(kSpaces);
        } else {
          out_ += "[";
          out_ += kSpaces;
          out_ += "]";
        }
        return;
      case 'S':
        if (in_class) {
          class_has_not_space_ = true;
          non_literal("");
        } else {
          out_ += "[^";
          out_ += kSpaces;
          out_ += "]";
        }
        return;
      case 'A':
      case 'B':
        if (in_class) bad_pattern(std::string("bad escape \\") + e, p_);
        out_ += '\\';
        out_ += e;
        return;
      case 'Z':  // Python's \Z is the very end, PCRE2's \z
        if (in_class) bad_pattern("bad escape \\Z", p_);
        out_ += "\\z";
        return;
      case 'x':
        hex_escape(2);
        return;
      case 'u':
        hex_escape(4);
        return;
      case 'U':
        hex_escape(8);
        return;
      case 'N':
        named_char();
        return;
      default:
        break;
    }
    if (is_digit(e)) {
      digit_escape(e, in_class);
      return;
    }
    bad_pattern(std::string("bad escape \\") + e, p_);
  }

  void hex_escape(int digits) {
    char32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      if (i_ >= p_.size() || !is_hex(p_[i_])) bad_pattern("incomplete escape", p_);
      char h = p_[i_++];
      v = v * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (v > 0x10FFFF) bad_pattern("bad escape (code point out of range)", p_);
    literal(v);
  }

  void named_char() {
    if (i_ >= p_.size() || p_[i_] != '{') bad_pattern("missing {", p_);
    size_t close = p_.find('}', i_);
    if (close == std::string_view::npos) bad_pattern("missing }", p_);
    std::string name(p_.substr(i_ + 1, close - i_ - 1));
    UErrorCode status = U_ZERO_ERROR;
    UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
    }
    if (U_FAILURE(status)) bad_pattern("undefined character name '" + name + "'", p_);
    i_ = close + 1;
    literal(static_cast<char32_t>(c));
  }

  // After "\d" (i_ past the first digit): octal escapes and back references as Python
  // reads them.
  void digit_escape(char first, bool in_class) {
    auto octal_from = [&](size_t start) {
      size_t j = start;
      char32_t v = 0;
      while (j < p_.size() && j < start + 3 && is_octal(p_[j])) v = v * 8 + (p_[j++] - '0');
      if (v > 0377) bad_pattern("octal escape value outside of range 0-0o377", p_);
      i_ = j;
      literal(v);
    };
    size_t start = i_ - 1;
    if (first == '0') {
      octal_from(start);
      return;
    }
    if (i_ + 1 < p_.size() && is_octal(first) && is_octal(p_[i_]) && is_octal(p_[i_ + 1])) {
      octal_from(start);
      return;
    }
    if (in_class) bad_pattern(std::string("bad escape \\") + first, p_);
    int group = first - '0';
    if (i_ < p_.size() && is_digit(p_[i_])) group = group * 10 + (p_[i_++] - '0');
    // A braced back reference cannot be misread as octal or run into a following digit.
    out_ += "\\g{" + std::to_string(group) + "}";
  }
};

// Byte offsets to code-point offsets over valid UTF-8, moving from the last position asked
// so that a left-to-right scan costs linear time.
class CpIndex {
 public:
  explicit CpIndex(std::string_view s) : s_(s) {}
  long at(size_t byte) {
    for (; byte_ < byte; ++byte_) {
      if ((static_cast<unsigned char>(s_[byte_]) & 0xC0) != 0x80) ++cp_;
    }
    while (byte_ > byte) {
      --byte_;
      if ((static_cast<unsigned char>(s_[byte_]) & 0xC0) != 0x80) --cp_;
    }
    return cp_;
  }

 private:
  std::string_view s_;
  size_t byte_ = 0;
  long cp_ = 0;
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t capture_count = 0;
  std::vector<std::pair<std::string, int>> names;

  ~Impl() { pcre2_code_free(code); }

  MatchData new_match_data() const {
    return MatchData(pcre2_match_data_create_from_pattern(code, nullptr));
  }

  // Runs one match from byte `start`; true when it matched.
  bool exec(std::string_view text, size_t start, uint32_t options, pcre2_match_data* md) const {
    options |= PCRE2_NO_UTF_CHECK;
    pcre2_match_context* limits = match_limits();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                         options, md, limits);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The interpreter keeps its backtracking state on the heap.
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       options | PCRE2_NO_JIT, md, limits);
    }
    // Other errors (the match limit on runaway backtracking) count as no match.
    return rc > 0;
  }

  RegexMatch build(std::string_view text, pcre2_match_data* md, CpIndex& index) const {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    const uint32_t n = capture_count + 1;
    m.starts.resize(n, -1);
    m.ends.resize(n, -1);
    m.groups.resize(n);
    m.matched.resize(n, false);
    for (uint32_t g = 0; g < n; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      size_t b0 = ov[2 * g], b1 = ov[2 * g + 1];
      m.matched[g] = true;
      m.starts[g] = index.at(b0);
      m.ends[g] = index.at(b1);
      m.groups[g].assign(text.substr(b0, b1 - b0));
    }
    return m;
  }

  // Calls fn(match, byte_start, byte_end) for each match left to right, as Python's
  // finditer does: an empty match may follow a non-empty one at the same position, and no
  // empty match is reported twice at one position. fn returns false to stop.
  template <typename Fn>
  void each(std::string_view text, Fn&& fn) const {
    MatchData md = new_match_data();
    CpIndex index(text);
    size_t pos = 0;
    bool last_empty = false;
    while (pos <= text.size()) {
      uint32_t opts = last_empty ? PCRE2_NOTEMPTY_ATSTART : 0;
      if (!exec(text, pos, opts, md.get())) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      size_t s = ov[0], e = ov[1];
      if (!fn(build(text, md.get(), index), s, e)) break;
      last_empty = s == e;
      pos = e;
    }
  }

  std::optional<RegexMatch> once(std::string_view text, uint32_t options) const {
    MatchData md = new_match_data();
    if (!exec(text, 0, options, md.get())) return std::nullopt;
    CpIndex index(text);
    return build(text, md.get(), index);
  }

  int group_index(std::string_view name) const {
    for (const auto& [n, idx] : names) {
      if (n == name) return idx;
    }
    return -1;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  Translator tr(pattern, (flags & kVerbose) != 0, (flags & kIgnoreCase) != 0);
  std::string translated = tr.run();
  if (tr.ascii_only()) {
    // An inline (?a) seen after a \d: translate again with ASCII digits from the start.
    translated =
        Translator(pattern, (flags & kVerbose) != 0, (flags & kIgnoreCase) != 0, true).run();
  }
  // ALT_CIRCUMFLEX: Python's multi-line "^" also matches after a final newline.
  uint32_t options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX;
  if (!tr.ascii_only()) options |= PCRE2_UCP;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);  // Python's only line end is "\n"
  pcre2_set_bsr(cc, PCRE2_BSR_UNICODE);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                              options, &err, &err_off, cc);
  pcre2_compile_context_free(cc);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    bad_pattern(reinterpret_cast<const char*>(msg), pattern);
  }
  // Without JIT support the interpreter serves; the result is the same.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR entry = table + k * entry_size;
    int idx = (entry[0] << 8) | entry[1];
    impl_->names.emplace_back(reinterpret_cast<const char*>(entry + 2), idx);
  }
}

// The text as PCRE2 sees it: malformed UTF-8 is replaced (as Python's "replace" decoder
// would) so that offsets and results stay consistent with cp_len().
RegexSubject::RegexSubject(std::string_view text) {
  if (is_valid_utf8(text)) {
    text_ = text;
  } else {
    storage_ = u32_to_utf8(utf8_to_u32(text));
    text_ = storage_;
  }
}

std::unique_ptr<RegexSubject> RegexSubject::trusted(std::string text) {
  std::unique_ptr<RegexSubject> subject(new RegexSubject());
  subject->storage_ = std::move(text);
  subject->text_ = subject->storage_;
  return subject;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::group_count() const { return static_cast<int>(impl_->capture_count); }

int Regex::group_index(std::string_view name) const { return impl_->group_index(name); }

std::optional<RegexMatch> Regex::search(std::string_view text) const {
  RegexSubject subj(text);
  return impl_->once(subj.text(), 0);
}

std::optional<RegexMatch> Regex::match(std::string_view text) const {
  RegexSubject subj(text);
  return impl_->once(subj.text(), PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view text) const {
  RegexSubject subj(text);
  return impl_->once(subj.text(), PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::finditer(std::string_view text) const {
  RegexSubject subj(text);
  return finditer(subj);
}

std::vector<RegexMatch> Regex::finditer(const RegexSubject& subject) const {
  std::vector<RegexMatch> out;
  impl_->each(subject.text(), [&](RegexMatch&& m, size_t, size_t) {
    out.push_back(std::move(m));
    return true;
  });
  return out;
}

namespace {

// One piece of a parsed replacement template: literal text or a group number.
struct TemplatePart {
  std::string literal;
  int group = -1;
};

std::vector<TemplatePart> parse_template(std::string_view repl, const Regex& re) {
  std::vector<TemplatePart> parts;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) parts.push_back({std::move(lit), -1});
    lit.clear();
  };
  auto add_group = [&](int g) {
    if (g < 0 || g > re.group_count()) {
      throw std::invalid_argument("invalid group reference " + std::to_string(g));
    }
    flush();
    parts.push_back({{}, g});
  };
  size_t i = 0;
  while (i < repl.size()) {
    char c = repl[i];
    if (c != '\\') {
      lit += c;
      ++i;
      continue;
    }
    if (i + 1 >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
    char e = repl[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        lit += '\a';
        continue;
      case 'b':
        lit += '\b';
        continue;
      case 'f':
        lit += '\f';
        continue;
      case 'n':
        lit += '\n';
        continue;
      case 'r':
        lit += '\r';
        continue;
      case 't':
        lit += '\t';
        continue;
      case 'v':
        lit += '\v';
        continue;
      case '\\':
        lit += '\\';
        continue;
      case 'g': {
        if (i >= repl.size() || repl[i] != '<') throw std::invalid_argument("missing <");
        size_t close = repl.find('>', i);
        if (close == std::string_view::npos) throw std::invalid_argument("missing >");
        std::string_view name = repl.substr(i + 1, close - i - 1);
        if (name.empty()) throw std::invalid_argument("missing group name");
        int g;
        if (std::all_of(name.begin(), name.end(), is_digit)) {
          g = name.size() > 6 ? -1 : std::stoi(std::string(name));
        } else {
          g = re.group_index(name);
          if (g < 0) throw std::invalid_argument("unknown group name '" + std::string(name) + "'");
        }
        add_group(g);
        i = close + 1;
        continue;
      }
      default:
        break;
    }
    if (e == '0') {
      int v = 0, k = 0;
      while (k < 2 && i < repl.size() && is_octal(repl[i])) v = v * 8 + (repl[i++] - '0'), ++k;
      utf8_append(lit, static_cast<char32_t>(v));
      continue;
    }
    if (is_digit(e)) {
      if (i < repl.size() && is_digit(repl[i])) {
        if (is_octal(e) && is_octal(repl[i]) && i + 1 < repl.size() && is_octal(repl[i + 1])) {
          int v = (e - '0') * 64 + (repl[i] - '0') * 8 + (repl[i + 1] - '0');
          if (v > 0377) throw std::invalid_argument("octal escape value outside of range");
          utf8_append(lit, static_cast<char32_t>(v));
          i += 2;
          continue;
        }
        add_group((e - '0') * 10 + (repl[i++] - '0'));
        continue;
      }
      add_group(e - '0');
      continue;
    }
    if (is_ascii_letter(e)) throw std::invalid_argument(std::string("bad escape \\") + e);
    // Other escapes stay as written, backslash included.
    lit += '\\';
    lit += e;
  }
  flush();
  return parts;
}

}  // namespace

std::string Regex::sub(std::string_view replacement, std::string_view text, int count) const {
  std::vector<TemplatePart> parts = parse_template(replacement, *this);
  return sub(
      [&](const RegexMatch& m) {
        std::string out;
        for (const auto& p : parts) {
          out += p.group < 0 ? p.literal : m.groups[p.group];
        }
        return out;
      },
      text, count);
}

std::string Regex::sub(const std::function<std::string(const RegexMatch&)>& fn,
                       std::string_view text, int count) const {
  RegexSubject subj(text);
  return sub(fn, subj, count);
}

std::string Regex::sub(const std::function<std::string(const RegexMatch&)>& fn,
                       const RegexSubject& subject, int count) const {
  std::string_view t = subject.text();
  if (count < 0) return std::string(t);  // Python replaces nothing for a negative count
  std::string out;
  size_t last = 0;
  int done = 0;
  impl_->each(t, [&](RegexMatch&& m, size_t s, size_t e) {
    out.append(t.substr(last, s - last));
    out += fn(m);
    last = e;
    return count <= 0 || ++done < count;
  });
  out.append(t.substr(last));
  return out;
}

bool Regex::matches_anywhere(const RegexSubject& subject) const {
  MatchData md = impl_->new_match_data();
  return impl_->exec(subject.text(), 0, 0, md.get());
}

std::vector<std::string> Regex::split(std::string_view text, int maxsplit) const {
  RegexSubject subj(text);
  std::string_view t = subj.text();
  std::vector<std::string> out;
  size_t last = 0;
  int splits = 0;
  impl_->each(t, [&](RegexMatch&& m, size_t s, size_t e) {
    out.emplace_back(t.substr(last, s - last));
    for (size_t g = 1; g < m.groups.size(); ++g) out.push_back(std::move(m.groups[g]));
    last = e;
    return maxsplit <= 0 || ++splits < maxsplit;
  });
  out.emplace_back(t.substr(last));
  return out;
}

}  // namespace korvane
