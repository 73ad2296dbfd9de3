/*
 * Writes and reads JSON the way Python's json module does. py_dumps walks a Json value with
 * Writer, following json.dumps options for indentation, separators, key order and ASCII escaping,
 * and prints floats through py_float_repr with NaN and Infinity spelled as Python spells them.
 * py_loads runs Parser, a recursive descent over a string_view with one position, where each
 * routine starts on the character that chose it and leaves pos_ just past what it read; out is
 * replaced only after a whole successful parse. The answer_* functions use the parser to spot a
 * failed answer, the text form first skipping texts that cannot hold the keys.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/pyfmt.h"
#include "base/text.h"

namespace korvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

void put_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // ensure_ascii escapes everything outside ' '..'~', so DEL too.
          if (b < 0x20 || (ensure_ascii && b == 0x7F)) {
            put_u_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    size_t start = pos;
    char32_t c = utf8_next(s, pos);
    if (!ensure_ascii) {
      if (c == 0xFFFD) {
        utf8_append(out, c);  // also replaces a malformed sequence
      } else {
        // A valid sequence is copied from the input byte for byte rather than re-encoded.
        out.append(s.substr(start, pos - start));
      }
    } else if (c >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 gives v = 0xF600, high 0xD800|0x3D
      // = 0xD83D and low 0xDC00|0x200 = 0xDE00.
      char32_t v = c - 0x10000;
      put_u_escape(out, 0xD800 | (v >> 10));
      put_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      put_u_escape(out, c);
    }
  }
  out.push_back('"');
}

// Non-finite values get the bare words Python writes; they are not RFC 8259 JSON, but Parser reads
// them back.
void put_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    out += py_float_repr(x);
  }
}

// depth counts nesting levels: with indent >= 0 each item starts a line of indent*depth spaces,
// and with a negative indent everything stays on one line, separated by "," or ", " as compact
// chooses.
struct Writer {
  const DumpOptions& opt;
  std::string out;

  void newline(int depth) {
    out.push_back('\n');
    // With indent 2 at depth 3 this appends six spaces.
    out.append(static_cast<size_t>(opt.indent) * depth, ' ');
  }
  void item_sep(int depth) {
    if (opt.indent >= 0) {
      out.push_back(',');
      newline(depth);
    } else {
      out += opt.compact ? "," : ", ";
    }
  }
  // Only compact chooses the key separator; indent does not change it.
  const char* key_sep() const { return opt.compact ? ":" : ": "; }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        put_float(out, v.get<double>());
        break;
      case Json::value_t::string:
        put_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
        break;
      case Json::value_t::array: {
        // Empty containers print as [] or {} even when indenting, with no newline inside.
        if (v.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        // The first item goes on a new line one level deeper; the closing bracket goes back to the
        // container's own depth.
        if (opt.indent >= 0) newline(depth + 1);
        bool first = true;
        for (const auto& item : v) {
          if (!first) item_sep(depth + 1);
          first = false;
          write(item, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out.push_back(']');
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        if (opt.indent >= 0) newline(depth + 1);
        // Pointers into v let members be sorted without copying keys or values.
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // UTF-8 byte order is code point order, which is how Python sorts str keys.
        if (opt.sort_keys) {
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        bool first = true;
        for (const auto& [key, value] : items) {
          if (!first) item_sep(depth + 1);
          first = false;
          put_string(out, *key, opt.ensure_ascii);
          out += key_sep();
          write(*value, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out.push_back('}');
        break;
      }
      // Binary and discarded values have no JSON form and print as null.
      case Json::value_t::binary:
        out += "null";
        break;
      case Json::value_t::discarded:
        out += "null";
        break;
    }
  }
};

// A reader for the JSON that Python's json.loads accepts: RFC 8259 plus NaN, Infinity and
// -Infinity; no control characters inside strings; whitespace is " \t\n\r" only.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The whole text must be one value with only whitespace around it; anything left over fails.
  bool parse(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return pos_ == s_.size();
  }

 private:
  // Python's own limit is its recursion limit; this keeps the stack bounded.
  static constexpr int kMaxDepth = 1000;

  std::string_view s_;
  size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // At the end peek gives NUL, which no case or check below accepts, so running out of input fails
  // instead of reading past s_.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_ws() {
    while (!at_end() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // substr clips at the end of s_, so a truncated word such as "tru" compares unequal.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth grows by one per enclosing object or array, so a document nested more than kMaxDepth
  // levels fails here.
  bool value(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      // '-' never reaches these cases; number handles -Infinity itself.
      case 'N':
        if (!literal("NaN")) return false;
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      case 'I':
        if (!literal("Infinity")) return false;
        out = std::numeric_limits<double>::infinity();
        return true;
      default:
        return number(out);
    }
  }

  // Entered on '{'. Each member is key, colon, value, then a comma or the closing brace; a
  // trailing comma fails because the loop then requires a quote.
  bool object(Json& out, int depth) {
    ++pos_;
    out = Json::object();
    // members keeps a reference into out's object storage, so out must not be reassigned while the
    // members are added.
    Members members(out);
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (peek() != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (peek() != ':') return false;
      ++pos_;
      skip_ws();
      Json item;
      if (!value(item, depth + 1)) return false;
      // A repeated key keeps its first position and its last value, like a dict.
      members.add(std::move(key), std::move(item));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Appends members to an object in arrival order without the ordered map's linear search:
  // small objects scan their few keys, larger ones keep a hashed index of key positions.
  class Members {
   public:
    explicit Members(Json& object) : items_(object.get_ref<Json::object_t&>()) {}
    // Up to kScanLimit members a lookup scans linearly; when a 17th distinct key arrives (size
    // already 16) the index is built from all existing keys and every later key is added to it.
    void add(std::string key, Json value) {
      if (auto* found = find(key)) {
        *found = std::move(value);
        return;
      }
      if (!index_.empty() || items_.size() >= kScanLimit) {
        if (index_.empty()) {
          for (size_t i = 0; i < items_.size(); ++i) index_.emplace(base()[i].first, i);
        }
        index_.emplace(key, items_.size());
      }
      base().emplace_back(std::move(key), std::move(value));
    }

   private:
    static constexpr size_t kScanLimit = 16;
    using Base = std::vector<std::pair<const std::string, Json>, Json::object_t::allocator_type>;
    // Reaches the vector under the object storage, so members can be indexed and appended without
    // the map's own search.
    Base& base() { return static_cast<Base&>(items_); }
    Json* find(const std::string& key) {
      if (index_.empty()) {
        for (auto& [k, v] : items_) {
          if (k == key) return &v;
        }
        return nullptr;
      }
      auto it = index_.find(key);
      // The index stores positions rather than pointers, so vector growth cannot leave it pointing
      // at moved members.
      return it == index_.end() ? nullptr : &base()[it->second].second;
    }
    Json::object_t& items_;
    std::unordered_map<std::string, size_t> index_;
  };

  // Same shape as object: after a trailing comma value sees ']' and fails.
  bool array(Json& out, int depth) {
    ++pos_;
    out = Json::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      Json item;
      if (!value(item, depth + 1)) return false;
      out.push_back(std::move(item));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Exactly four hex digits of either case, e.g. "00E9" gives 0xE9; with fewer than four
  // characters left it fails before reading any.
  bool hex4(unsigned& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // Entered on the opening quote; out gets the decoded text. A raw byte below 0x20 fails, as in
  // json.loads by default.
  bool string(std::string& out) {
    ++pos_;
    while (true) {
      if (at_end()) return false;
      unsigned char b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b >= 0x80) {
        size_t start = pos_;
        char32_t c = utf8_next(s_, pos_);
        // A decoded 0xFFFD passes only when the input itself holds the literal three bytes at
        // start; any other 0xFFFD result fails the parse.
        if (c == 0xFFFD && s_.substr(start, 3) != "\xEF\xBF\xBD") return false;
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      ++pos_;
      if (b != '\\') {
        out.push_back(static_cast<char>(b));
        continue;
      }
      if (at_end()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned v;
          if (!hex4(v)) return false;
          char32_t c = v;
          if (v >= 0xD800 && v <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              c = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate cannot live in UTF-8: it becomes U+FFFD.
          utf8_append(out, c);
          break;
        }
        // Any other escape, such as \x or \', fails.
        default:
          return false;
      }
    }
  }

  // Scans the longest JSON number at pos_, then converts: without fraction or exponent it becomes
  // int64_t, or uint64_t above INT64_MAX; anything else goes to py_parse_float.
  bool number(Json& out) {
    size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (literal("Infinity")) {
        out = -std::numeric_limits<double>::infinity();
        return true;
      }
    }
    auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return false;
    // A leading zero stands alone: in "012" the number ends after 0, and the 12 fails as trailing
    // text.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    // A fraction needs a digit after the dot, so "1." stops before the dot and fails as trailing
    // text.
    if (peek() == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_float = true;
      ++pos_;
      while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t save = pos_;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digit()) {
        is_float = true;
        while (digit()) ++pos_;
      } else {
        pos_ = save;  // Python leaves the "e" unread, which then fails as trailing text
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      // A negative integer must fit int64_t: "-9223372036854775808" does, anything below it falls
      // through to the double.
      if (text[0] == '-') {
        int64_t v;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
          // Values that fit int64_t are stored signed; only 2^63 to 2^64-1 stay unsigned.
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(v);
          } else {
            out = v;
          }
          return true;
        }
      }
      // Wider than 64 bits: kept as the nearest double (Python keeps the exact int).
    }
    out = py_parse_float(text);
    return true;
  }
};

}  // namespace

std::string py_dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, {}};
  w.write(value, 0);
  return std::move(w.out);
}

// Any exception raised while building the Json value also reports a failed parse, and out stays as
// it was.
bool py_loads(std::string_view text, Json& out) {
  try {
    Json result;
    Parser parser(text);
    if (!parser.parse(result)) return false;
    out = std::move(result);
    return true;
  } catch (...) {
    return false;
  }
}

// An object fails with an "error" key of any value, even null, or with a "success" that is the
// boolean false; a non-boolean success such as 0 does not count.
bool answer_reports_failure(const Json& answer) {
  if (!answer.is_object()) return false;
  if (answer.contains("error")) return true;
  auto success = answer.find("success");
  return success != answer.end() && success->is_boolean() && !success->get<bool>();
}

bool answer_text_reports_failure(std::string_view text) {
  // Answers that are not objects, or do not hold either key, need no parse.
  if (text.empty() || text.front() != '{' ||
      (text.find("\"error\"") == std::string_view::npos &&
       text.find("\"success\"") == std::string_view::npos)) {
    return false;
  }
  Json parsed;
  // The screen above only skips parses: a key-like text inside a string value still parses and is
  // judged on the real keys.
  return py_loads(text, parsed) && answer_reports_failure(parsed);
}

}  // namespace korvane
