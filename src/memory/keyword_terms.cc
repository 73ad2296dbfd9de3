#include "memory/keyword_terms.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace korvane::keyword {

namespace {

// Words too frequent to tell memories apart. English and Turkish together: documents and
// queries drop the same words whatever their language.
const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> words = {
      // English
      "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any",
      "are", "as", "at", "be", "because", "been", "before", "being", "below", "between", "both",
      "but", "by", "can", "could", "did", "do", "does", "doing", "down", "during", "each", "few",
      "for", "from", "further", "had", "has", "have", "having", "he", "her", "here", "hers",
      "herself", "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its",
      "itself", "just", "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of",
      "off", "on", "once", "only", "or", "other", "our", "ours", "ourselves", "out", "over",
      "own", "same", "she", "should", "so", "some", "such", "than", "that", "the", "their",
      "theirs", "them", "themselves", "then", "there", "these", "they", "this", "those",
      "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what",
      "when", "where", "which", "while", "who", "whom", "why", "will", "with", "would", "you",
      "your", "yours", "yourself", "yourselves", "s", "t", "don", "doesn", "didn", "isn",
      "wasn", "aren", "weren", "ve", "ll", "re", "d", "m",
      // Turkish
      "acaba", "ama", "ancak", "bana", "bazı", "belki", "ben", "beni", "benim", "bir", "biraz",
      "birkaç", "biz", "bize", "bizi", "bizim", "bu", "buna", "bunda", "bundan", "bunu",
      "bunun", "çok", "çünkü", "da", "daha", "de", "değil", "diye", "en", "gibi", "hem",
      "hep", "hepsi", "her", "hiç", "için", "ile", "ise", "kadar", "ki", "kim", "mı", "mi",
      "mu", "mü", "nasıl", "ne", "neden", "nerede", "niye", "o", "olan", "olarak", "on",
      "ona", "onlar", "onu", "onun", "sen", "sana", "seni", "siz", "size", "şu", "şey", "ve",
      "veya", "ya", "yani"};
  return words;
}

// Frequent Turkish words that tell a Turkish text without Turkish letters.
const std::unordered_set<std::string>& turkish_hints() {
  static const std::unordered_set<std::string> words = {
      "ve", "bir", "bu", "için", "ile", "değil", "olarak", "gibi", "daha", "çok", "ama",
      "icin", "degil", "cok", "yapildi", "kullan", "kullaniyoruz", "yok", "var"};
  return words;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Per-thread lower-casing: ICU case maps are not shareable across threads.
std::string lower(std::string_view text, bool turkish) {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> root, tr;
  auto& map = turkish ? tr : root;
  if (!map) {
    UErrorCode status = U_ZERO_ERROR;
    map.reset(ucasemap_open(turkish ? "tr" : "", 0, &status));
    if (U_FAILURE(status)) map.reset();
  }
  // Plain ASCII lowers letter by letter under both rules, except a Turkish capital I.
  const bool ascii = std::all_of(text.begin(), text.end(), [turkish](char ch) {
    return static_cast<unsigned char>(ch) < 0x80 && !(turkish && ch == 'I');
  });
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  if (!map || text.size() > static_cast<size_t>(INT32_MAX / 2)) return py_lower(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return py_lower(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return py_lower(text);
}

bool is_word_char(UChar32 c) {
  if (u_isalnum(c)) return true;
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Words longer than this are identifiers, hashes or encoded data, not words a query names.
constexpr size_t kMaxWordBytes = 64;

std::vector<std::string> split_words(const std::string& lowered) {
  std::vector<std::string> out;
  std::string current;
  size_t cps = 0;
  auto flush = [&] {
    if (cps >= 2 && current.size() <= kMaxWordBytes && !stop_words().count(current)) {
      out.push_back(current);
    }
    current.clear();
    cps = 0;
  };
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  const int32_t len = static_cast<int32_t>(lowered.size());
  int32_t i = 0;
  while (i < len) {
    if (s[i] < 0x80) {  // ASCII: letters and digits make words
      const char ch = static_cast<char>(s[i++]);
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z')) {
        current.push_back(ch);
        ++cps;
      } else {
        flush();
      }
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {  // invalid UTF-8 ends a word
      flush();
      continue;
    }
    if (c == 0x0307) continue;  // the dot of a lower-cased dotted capital I
    if (is_word_char(c)) {
      current.append(lowered, static_cast<size_t>(start), static_cast<size_t>(i - start));
      ++cps;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// A language's stemmer and the stems it gave recently: words repeat from one memory to the
// next, and a look-up costs a fraction of stemming again.
struct Stemmer {
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer;
  std::unordered_map<std::string, std::string> stems;
};
// Stems kept per language and thread; the cache starts over when it is full.
constexpr size_t kStemCacheSize = 1 << 16;

Stemmer& stemmer_for(std::string_view language) {
  thread_local std::map<std::string, Stemmer, std::less<>> stemmers;
  auto it = stemmers.find(language);
  if (it == stemmers.end()) {
    std::string name(language);
    // The library takes lower-case ASCII names only.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return ch >= 'a' && ch <= 'z';
    });
    sb_stemmer* s = plain ? sb_stemmer_new(name.c_str(), "UTF_8") : nullptr;
    it = stemmers.emplace(std::move(name), Stemmer{std::unique_ptr<sb_stemmer, StemmerDeleter>(s), {}})
             .first;
  }
  return it->second;
}

std::string stem_with(Stemmer& s, std::string_view word) {
  if (!s.stemmer || word.size() > kMaxWordBytes) return std::string(word);
  std::string key(word);
  if (auto hit = s.stems.find(key); hit != s.stems.end()) return hit->second;
  const sb_symbol* out = sb_stemmer_stem(
      s.stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (!out) return key;
  std::string stemmed(reinterpret_cast<const char*>(out),
                      static_cast<size_t>(sb_stemmer_length(s.stemmer.get())));
  if (s.stems.size() >= kStemCacheSize) s.stems.clear();
  s.stems.emplace(std::move(key), stemmed);
  return stemmed;
}

std::string normalise_language(std::string_view language) {
  std::string lang = py_lower(py_strip(language));
  return lang.empty() ? std::string("en") : lang;
}

}  // namespace

namespace {

// How far into a text detect_language looks for frequent Turkish words.
constexpr size_t kDetectBytes = 2000;

// The language a "lang:" tag names, if any.
std::optional<std::string> tagged_language(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (tag.size() > 5 && tag.compare(0, 5, "lang:") == 0) return normalise_language(tag.substr(5));
  }
  return std::nullopt;
}

bool has_turkish_letter(std::string_view text) {
  for (const char* letter : {"ğ", "Ğ", "ş", "Ş", "ı", "İ"}) {
    if (text.find(letter) != std::string_view::npos) return true;
  }
  return false;
}

bool has_turkish_words(const std::vector<std::string>& words) {
  int hints = 0;
  for (const auto& w : words) {
    if (turkish_hints().count(w) && ++hints >= 2) return true;
  }
  return false;
}

// A document's terms from its text's words (lower-cased and split in `lang`) and its tags.
DocumentTerms analyze_words(const std::vector<std::string>& text_words,
                            const std::vector<std::string>& tags, const std::string& lang,
                            const AnalysisOptions& options) {
  DocumentTerms doc;
  Stemmer& stemmer = stemmer_for(lang);
  std::unordered_map<std::string, size_t> at;
  std::unordered_map<std::string, size_t> beginning_at;
  auto add = [&](const std::string& word, uint32_t weight) {
    std::string term = options.stem ? stem_with(stemmer, word) : word;
    auto [it, fresh] = at.emplace(std::move(term), doc.terms.size());
    if (fresh) doc.terms.push_back(TermCount{it->first, 0});
    doc.terms[it->second].count += weight;
    doc.length += weight;
    for (auto& b : word_beginnings(word)) {
      auto [bt, bfresh] = beginning_at.emplace(std::move(b), doc.beginnings.size());
      if (bfresh) doc.beginnings.push_back(TermCount{bt->first, 0});
      doc.beginnings[bt->second].count += weight;
    }
  };
  for (const auto& w : text_words) add(w, 1);
  for (const auto& tag : tags) {
    if (tag.starts_with("lang:") || tag.starts_with("scope:")) continue;
    for (const auto& w : split_words(lower(tag, lang == "tr"))) add(w, TAG_FIELD_WEIGHT);
  }
  return doc;
}

}  // namespace

std::string detect_language(std::string_view text, const std::vector<std::string>& tags) {
  if (auto tagged = tagged_language(tags)) return *tagged;
  if (has_turkish_letter(text)) return "tr";
  if (has_turkish_words(split_words(lower(text.substr(0, kDetectBytes), false)))) return "tr";
  return "en";
}

DocumentTerms analyze_memory(std::string_view text, const std::vector<std::string>& tags,
                             const AnalysisOptions& options) {
  if (auto tagged = tagged_language(tags)) return analyze_document(text, tags, *tagged, options);
  if (has_turkish_letter(text)) return analyze_document(text, tags, "tr", options);
  // English text, the common case, is lower-cased and split once for both steps.
  std::vector<std::string> english = split_words(lower(text, false));
  const bool turkish =
      text.size() <= kDetectBytes
          ? has_turkish_words(english)
          : has_turkish_words(split_words(lower(text.substr(0, kDetectBytes), false)));
  if (turkish) return analyze_document(text, tags, "tr", options);
  return analyze_words(english, tags, "en", options);
}

std::vector<std::string> words(std::string_view text, std::string_view language) {
  return split_words(lower(text, normalise_language(language) == "tr"));
}

std::string stem(std::string_view word, std::string_view language) {
  return stem_with(stemmer_for(normalise_language(language)), word);
}

DocumentTerms analyze_document(std::string_view text, const std::vector<std::string>& tags,
                               std::string_view language, const AnalysisOptions& options) {
  const std::string lang = normalise_language(language);
  return analyze_words(words(text, lang), tags, lang, options);
}

namespace {

// Byte offsets of the code point boundaries of `word` after the first, up to `limit` of
// them (the offset after the last code point included).
std::vector<size_t> letter_ends(std::string_view word, size_t limit) {
  std::vector<size_t> ends;
  const auto* s = reinterpret_cast<const uint8_t*>(word.data());
  const auto len = static_cast<int32_t>(word.size());
  int32_t i = 0;
  while (i < len && ends.size() < limit) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    ends.push_back(static_cast<size_t>(i));
  }
  return ends;
}

// A query word or stem as the beginning of a stored word: nothing when it is too short,
// cut to PART_MAX_LETTERS letters when it is longer.
std::optional<std::string> as_beginning(std::string_view word) {
  const auto ends = letter_ends(word, PART_MAX_LETTERS + 1);
  if (ends.size() < PART_MIN_LETTERS) return std::nullopt;
  return std::string(word.substr(0, ends[std::min(ends.size(), PART_MAX_LETTERS) - 1]));
}

// Short forms engineers write for longer words ("prod" for production, "db" for
// database), each with the beginning of the word(s) it stands for: a query's short form
// matches the long word as a beginning does (at the beginning weight), and nothing else
// that merely starts alike ("producti" is not "product"). Sorted by short form.
constexpr std::pair<std::string_view, std::string_view> kShortForms[] = {
    {"admin", "administ"},  {"async", "asynchro"},  {"auth", "authenti"},
    {"auth", "authoriz"},   {"cfg", "configur"},    {"config", "configur"},
    {"db", "databas"},      {"deps", "dependen"},   {"dev", "developm"},
    {"docs", "documenta"},  {"env", "environm"},    {"impl", "implemen"},
    {"infra", "infrastr"},  {"k8s", "kubernet"},    {"msg", "messag"},
    {"perf", "performa"},   {"pg", "postgre"},      {"pkg", "packag"},
    {"prod", "producti"},   {"repo", "repositor"},  {"repos", "repositor"},
};

}  // namespace

std::vector<std::string_view> short_form_beginnings(std::string_view word) {
  std::vector<std::string_view> out;
  auto it = std::lower_bound(std::begin(kShortForms), std::end(kShortForms), word,
                             [](const auto& entry, std::string_view w) { return entry.first < w; });
  for (; it != std::end(kShortForms) && it->first == word; ++it) out.push_back(it->second);
  return out;
}

std::vector<std::string> word_beginnings(std::string_view word) {
  std::vector<std::string> out;
  const auto ends = letter_ends(word, PART_MAX_LETTERS + 1);
  // Beginnings shorter than the word: the last end is the word's own when it is short.
  const size_t whole = ends.empty() || ends.back() < word.size() ? ends.size() : ends.size() - 1;
  for (size_t n = PART_MIN_LETTERS; n <= std::min(whole, PART_MAX_LETTERS); ++n) {
    out.emplace_back(word.substr(0, ends[n - 1]));
  }
  return out;
}

std::vector<QueryWord> analyze_query_words(std::string_view text, const AnalysisOptions& options) {
  std::vector<QueryWord> out;
  std::unordered_set<std::string> seen_words;
  const auto english = split_words(lower(text, false));
  const auto turkish = split_words(lower(text, true));
  // The two lower-casings differ only in I and İ, so the word lists line up one to one
  // unless a stop word differs between them; then the English list alone is used.
  const bool aligned = english.size() == turkish.size();
  for (size_t i = 0; i < english.size(); ++i) {
    if (!seen_words.insert(english[i]).second) continue;
    QueryWord word;
    auto& forms = word.forms;
    if (!options.stem) {
      forms.push_back(english[i]);
      if (aligned && turkish[i] != english[i]) forms.push_back(turkish[i]);
    } else {
      forms.push_back(stem(english[i], "en"));
      std::string tr = stem(aligned ? turkish[i] : english[i], "tr");
      if (tr != forms.front()) forms.push_back(std::move(tr));
    }
    auto add_beginning = [&](std::string_view w) {
      auto b = as_beginning(w);
      if (b &&
          std::find(word.beginnings.begin(), word.beginnings.end(), *b) == word.beginnings.end()) {
        word.beginnings.push_back(std::move(*b));
      }
    };
    add_beginning(english[i]);
    for (const auto& f : forms) add_beginning(f);
    for (std::string_view long_word : short_form_beginnings(english[i])) add_beginning(long_word);
    out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::vector<std::string>> analyze_query(std::string_view text,
                                                    const AnalysisOptions& options) {
  std::vector<std::vector<std::string>> out;
  for (auto& w : analyze_query_words(text, options)) out.push_back(std::move(w.forms));
  return out;
}

double term_coverage(const std::vector<std::vector<std::string>>& query_words,
                     const DocumentTerms& document) {
  if (query_words.empty()) return 0.0;
  size_t found = 0;
  for (const auto& forms : query_words) {
    const bool held = std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
      return std::any_of(document.terms.begin(), document.terms.end(),
                         [&](const TermCount& t) { return t.term == form; });
    });
    if (held) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(query_words.size());
}

}  // namespace korvane::keyword
