/*
 * Implements the airlock as stateless text functions over two tables built once on first use: the
 * thirteen personal-data patterns and the keyword sets of three categories. detect_pii and
 * strip_pii both run the compiled patterns in table order and add credentials from base/secrets.h,
 * the first reporting spans and type names, the second rewriting text. classify_content and
 * assess_importance use no regex patterns from the table; assess_importance takes the classifier's
 * category and the detector's flag, so callers run classification and detection first. The only
 * shared state is function-local statics, initialised once and read-only afterwards.
 */
#include "admission/pii_airlock.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"

namespace korvane::admission {

// Order matters to strip_pii: an 11-digit number starting "05" is matched by phone_tr first and
// becomes "[PHONE]", so tc_kimlik never sees it. detect_pii runs every pattern on the unchanged
// text, so that number counts under both names.
const std::array<PIIPattern, 13> PII_PATTERNS = {{
    {"phone_tr", R"(\b0?[5]\d{9}\b)", "[PHONE]"},
    {"phone_intl", R"(\+\d{1,3}[\s-]?\(?\d{1,4}\)?[\s-]?\d{3,4}[\s-]?\d{3,4})", "[PHONE]"},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[EMAIL]"},
    {"credit_card", R"(\b\d{4}[\s-]?\d{4}[\s-]?\d{4}[\s-]?\d{4}\b)", "[CARD]"},
    {"iban", R"(\b[A-Z]{2}\d{2}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{4}[\s]?\d{2,4}\b)", "[IBAN]"},
    {"tc_kimlik", R"(\b\d{11}\b)", "[ID_NUMBER]"},
    {"date", R"(\b\d{1,2}[./]\d{1,2}[./]\d{2,4}\b)", "[DATE]"},
    {"date_iso", R"(\b\d{4}-\d{2}-\d{2}\b)", "[DATE]"},
    {"currency_amount", R"(\b\d{1,3}(?:[.,]\d{3})*(?:[.,]\d{2})?\s?(?:TL|₺|USD|\$|EUR|€|GBP|£)\b)",
     "[AMOUNT]"},
    {"currency_prefix", R"(\b(?:TL|₺|USD|\$|EUR|€|GBP|£)\s?\d{1,3}(?:[.,]\d{3})*(?:[.,]\d{2})?\b)",
     "[AMOUNT]"},
    {"person_title",
     R"(\b(?:Bay|Bayan|Mr|Mrs|Ms|Dr|Prof)\s+[A-ZÇĞİÖŞÜ][a-zçğıöşü]+(?:\s+[A-ZÇĞİÖŞÜ][a-zçğıöşü]+)*\b)",
     "[PERSON]"},
    {"ssn_us", R"(\b\d{3}-\d{2}-\d{4}\b)", "[SSN]"},
    {"ip_address", R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)", "[IP]"},
}};

namespace {

const std::vector<Regex>& compiled_patterns() {
  // Built once on first call; C++ guarantees the initialisation runs only once even under
  // concurrent first calls. Entry i is the compiled form of PII_PATTERNS[i], and both functions
  // below rely on that index match.
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(PII_PATTERNS.size());
    for (const auto& p : PII_PATTERNS) out.emplace_back(p.pattern, Regex::kIgnoreCase);
    return out;
  }();
  return compiled;
}

// Words are stored lower-case because classify_content matches them against lower-cased text.
struct KeywordCategory {
  std::string_view name;
  std::unordered_set<std::string> words;
};

// CLASSIFICATION_KEYWORDS, in tie-breaking order.
const std::array<KeywordCategory, 3>& classification_keywords() {
  // Only distinct words of the text count, so "loan loan loan" adds 1 to financial, not 3.
  static const std::array<KeywordCategory, 3> categories = {{
      {kCategoryFinancial,
       {"account",  "aidat",      "bakiye",    "balance", "bank",     "bond",  "borsa",
        "credit",   "currency",   "debit",     "deposit", "dividend", "döviz", "eft",
        "faiz",     "fee",        "forex",     "fund",    "havale",   "hesap", "iban",
        "interest", "investment", "kart",      "kredi",   "kur",      "loan",  "masraf",
        "mortgage", "payment",    "portfolio", "rate",    "stock",    "swift", "trade",
        "transfer", "withdrawal", "yatırım",   "ödeme"}},
      {kCategoryPersonal,
       {"address", "adres", "age", "aile", "birthday", "doğum", "email", "family", "hobby", "isim",
        "job", "meslek", "name", "occupation", "phone", "preference", "telefon", "yaş"}},
      {kCategoryMedical,
       {"blood",  "diagnosis", "doctor",  "doktor",  "hastane", "health",       "hospital",
        "ilaç",   "insurance", "lab",     "medical", "patient", "prescription", "reçete",
        "sağlık", "sigorta",   "surgery", "symptom", "tedavi",  "test",         "treatment"}},
  }};
  return categories;
}

// Renders names as a Python list for the log line, e.g. {"email", "phone_tr"} gives "['email',
// 'phone_tr']".
std::string py_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

}  // namespace

Json PIIDetectionResult::to_json() const {
  Json details_json = Json::array();
  for (const auto& d : details) {
    details_json.push_back(Json{{"type", d.type}, {"start", d.start}, {"end", d.end}});
  }
  return Json{{"pii_found", pii_found},
              {"pii_types", pii_types},
              {"pii_count", pii_count},
              {"details", std::move(details_json)}};
}

PIIDetectionResult detect_pii(std::string_view text) {
  PIIDetectionResult result;
  // Code-point order is byte order for valid UTF-8, so std::set sorts as Python does.
  std::set<std::string> types;
  const auto& compiled = compiled_patterns();
  const RegexSubject subject(text);
  // finditer gives non-overlapping matches within one pattern, so details are grouped by pattern
  // and ordered by position inside each group.
  for (size_t i = 0; i < PII_PATTERNS.size(); ++i) {
    for (const auto& m : compiled[i].finditer(subject)) {
      result.details.push_back({std::string(PII_PATTERNS[i].name), m.start(), m.end()});
      types.emplace(PII_PATTERNS[i].name);
    }
  }
  // Credential spans go after all pattern matches, so they always close the details list.
  for (const auto& [start, end] : find_secrets(text)) {
    result.details.push_back({std::string(SECRET_PII_TYPE), start, end});
    types.emplace(SECRET_PII_TYPE);
  }
  result.pii_types.assign(types.begin(), types.end());
  result.pii_count = static_cast<int>(result.details.size());
  // Equivalent to details being non-empty, since every detail also added its name to types.
  result.pii_found = !result.pii_types.empty();
  if (result.pii_found) {
    static const auto logger = get_logger("korvane.airlock.pii");
    // Only type names and the count are logged, never matched text.
    logger->debug("PII detected: {} ({} instances)", py_list_repr(result.pii_types),
                  result.pii_count);
  }
  return result;
}

std::string strip_pii(std::string_view text) {
  const auto& compiled = compiled_patterns();
  // The text is checked for valid UTF-8 once: each pass replaces matches with an ASCII
  // token, so its result is valid again.
  auto subject = RegexSubject::trusted(strip_secrets(text));
  for (size_t i = 0; i < PII_PATTERNS.size(); ++i) {
    // The token goes through a function so that no character of it is read as an escape.
    const std::string token(PII_PATTERNS[i].replacement);
    // When a pattern matches nothing, the previous subject is kept as is instead of rebuilding it
    // from an identical copy.
    bool replaced = false;
    std::string out = compiled[i].sub(
        [&](const RegexMatch&) {
          replaced = true;
          return token;
        },
        *subject);
    if (replaced) subject = RegexSubject::trusted(std::move(out));
  }
  return std::string(subject->text());
}

std::string classify_content(std::string_view text) {
  static const Regex word_re(R"(\b\w{3,}\b)");
  const std::string lowered = py_lower(text);
  std::unordered_set<std::string> words;
  // Words shorter than three word characters never count: "kur" and "eft" do, "tl" does not.
  for (const auto& m : word_re.finditer(lowered)) words.insert(m.group());

  std::string_view best = kCategoryGeneral;
  size_t best_score = 0;
  for (const auto& category : classification_keywords()) {
    size_t score = 0;
    for (const auto& w : words) score += category.words.count(w);
    // Strict comparison keeps the earlier category on a tie: "bank doctor" scores financial 1 and
    // medical 1, so the result is "financial". With no hits best_score stays 0 and "general"
    // remains.
    if (score > best_score) {
      best_score = score;
      best = category.name;
    }
  }
  static const auto logger = get_logger("korvane.airlock.classifier");
  logger->debug("Content classified as {}", best);
  return std::string(best);
}

double classification_weight(std::string_view classification) {
  if (classification == kCategoryFinancial) return 0.15;
  if (classification == kCategoryMedical) return 0.2;
  if (classification == kCategoryPersonal) return 0.1;
  return 0.0;
}

double assess_importance(std::string_view text, std::string_view classification, bool pii_found) {
  double importance = 0.5;
  if (pii_found) importance += 0.2;
  importance += classification_weight(classification);
  // Example: personal data found, "medical", 25 words gives 0.5 + 0.2 + 0.2 + 0.1 = 1.0; the same
  // with "financial" gives 0.95.
  if (py_word_count(text) > 20) importance += 0.1;
  return std::min(importance, 1.0);
}

}  // namespace korvane::admission
