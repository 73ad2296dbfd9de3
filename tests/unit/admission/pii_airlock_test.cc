#include "admission/pii_airlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::admission {

// Readable match lists in failure messages.
void PrintTo(const PIIMatch& m, std::ostream* os) {
  *os << "{" << m.type << ", " << m.start << ", " << m.end << "}";
}

namespace {

struct DetectorCase {
  std::string text;
  std::vector<std::string> types;
  std::vector<PIIMatch> details;
  std::string stripped;
};

// One or more cases per pattern kind, spans in code points (many texts start with
// non-ASCII letters so byte offsets would differ), plus overlaps between patterns.
const std::vector<DetectorCase> kDetectorCases = {
    {"Call me at 05321234567 please",
     {"phone_tr", "tc_kimlik"},
     {{"phone_tr", 11, 22}, {"tc_kimlik", 11, 22}},
     "Call me at [PHONE] please"},
    {"Tel +90 532 123 45 67 ya da +1 (555) 123-4567",
     {"phone_intl"},
     {{"phone_intl", 4, 15}, {"phone_intl", 28, 45}},
     "Tel [PHONE] 45 67 ya da [PHONE]"},
    {"Şükrü: dev.team+ops@example.co.uk yazdı",
     {"email"},
     {{"email", 7, 33}},
     "Şükrü: [EMAIL] yazdı"},
    // The trailing "-" of the address class is a literal: ":" and "/" stay outside.
    {"e-posta:ayse@example.com", {"email"}, {{"email", 8, 24}}, "e-posta:[EMAIL]"},
    {"yol/ali@x.io?", {"email"}, {{"email", 4, 12}}, "yol/[EMAIL]?"},
    {"card 4111-1111-1111-1111 or 4111111111111111",
     {"credit_card"},
     {{"credit_card", 5, 24}, {"credit_card", 28, 44}},
     "card [CARD] or [CARD]"},
    // The card pattern replaces the four middle groups before the IBAN pattern runs.
    {"TR12 3456 7890 1234 5678 90",
     {"credit_card", "iban"},
     {{"credit_card", 5, 24}, {"iban", 0, 27}},
     "TR12 [CARD] 90"},
    {"Kimlik no: 12345678901", {"tc_kimlik"}, {{"tc_kimlik", 11, 22}}, "Kimlik no: [ID_NUMBER]"},
    {"Meet Dr Smith on 12.03.2024",
     {"date", "person_title"},
     {{"date", 17, 27}, {"person_title", 5, 16}},
     "Meet [PERSON] [DATE]"},
    {"Sürüm 2024-01-15 tarihinde çıktı",
     {"date_iso"},
     {{"date_iso", 6, 16}},
     "Sürüm [DATE] tarihinde çıktı"},
    {"Price 1.250,00 TL", {"currency_amount"}, {{"currency_amount", 6, 17}}, "Price [AMOUNT]"},
    {"Ödenen: USD 1,250.00 fazla",
     {"currency_prefix"},
     {{"currency_prefix", 8, 20}},
     "Ödenen: [AMOUNT] fazla"},
    // Case-insensitive capital classes let the name run on into the lower-case word after it.
    {"Şule: Prof Çağrı Öztürk geldi",
     {"person_title"},
     {{"person_title", 6, 29}},
     "Şule: [PERSON]"},
    {"SSN 123-45-6789", {"ssn_us"}, {{"ssn_us", 4, 15}}, "SSN [SSN]"},
    {"Sunucu 192.168.1.10 çöktü", {"ip_address"}, {{"ip_address", 7, 19}}, "Sunucu [IP] çöktü"},
    {"the bay area is nice", {"person_title"}, {{"person_title", 4, 20}}, "the [PERSON]"},
    // A word boundary is required before "$", and a space is not a word character.
    {"Paid $100 today", {}, {}, "Paid $100 today"},
    {"mail x@y.z now", {}, {}, "mail x@y.z now"},
    {"", {}, {}, ""},
    // \d is any Unicode decimal digit; the literal 0 and 5 of the phone pattern are not.
    {"kimlik ١٢٣٤٥٦٧٨٩٠١ ve 0532 1234567",
     {"tc_kimlik"},
     {{"tc_kimlik", 7, 18}},
     "kimlik [ID_NUMBER] ve 0532 1234567"},
};

TEST(PiiAirlockTest, DetectsAndRedactsEveryKind) {
  for (const auto& c : kDetectorCases) {
    SCOPED_TRACE(c.text);
    const auto result = detect_pii(c.text);
    EXPECT_EQ(result.pii_types, c.types);
    EXPECT_EQ(result.details, c.details);
    EXPECT_EQ(result.pii_count, static_cast<int>(c.details.size()));
    EXPECT_EQ(result.pii_found, !c.types.empty());
    EXPECT_EQ(strip_pii(c.text), c.stripped);
  }
}

TEST(PiiAirlockTest, EveryPatternKindIsCovered) {
  std::vector<std::string> seen;
  for (const auto& c : kDetectorCases) seen.insert(seen.end(), c.types.begin(), c.types.end());
  for (const auto& p : PII_PATTERNS) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), p.name), seen.end()) << p.name;
  }
}

// Characters where a PCRE-style engine and Python's re disagree unless the regex layer
// adjusts: Python folds dotted and dotless I onto i under IGNORECASE, counts the
// information separators U+001C..U+001F as white space and U+180E as not.
TEST(PiiAirlockTest, MatchesPythonOnTurkishIAndUnusualWhitespace) {
  const std::vector<DetectorCase> cases = {
      {"Bay İsmail ışık", {"person_title"}, {{"person_title", 0, 15}}, "[PERSON]"},
      {"ſam@ex.com and İnfo@X.İO",
       {"email"},
       {{"email", 0, 10}, {"email", 15, 24}},
       "[EMAIL] and [EMAIL]"},
      {"Dr\x1f"
       "Smith",
       {"person_title"},
       {{"person_title", 0, 8}},
       "[PERSON]"},
      {"Dr\u180eSmith came", {}, {}, "Dr\u180eSmith came"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = detect_pii(c.text);
    EXPECT_EQ(result.pii_types, c.types);
    EXPECT_EQ(result.details, c.details);
    EXPECT_EQ(strip_pii(c.text), c.stripped);
  }
}

TEST(PiiAirlockTest, ResultJsonNeverCarriesTheMatchedText) {
  const auto result = detect_pii("write to ayla@example.com");
  const auto j = result.to_json();
  EXPECT_EQ(py_dumps(j), R"({"pii_found": true, "pii_types": ["email"], "pii_count": 1, )"
                         R"("details": [{"type": "email", "start": 9, "end": 25}]})");
}

TEST(PiiAirlockTest, ClassifiesByDistinctWholeKeywords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bank loan for the hospital", "financial"},
      {"bank hospital", "financial"},                 // a tie goes to the earlier category
      {"banking", "general"},                         // whole words only
      {"bank bank bank hospital doctor", "medical"},  // distinct words count once
      {"Hastane ve doktor randevusu, ödeme sonra", "medical"},
      {"ÖDEME YAPILDI", "financial"},
      {"Telefon ve adres bilgisi", "personal"},
      {"bank-loan", "financial"},
      {"bank_loan", "general"},  // the underscore is a word character
      // Full lower-casing turns İ into i plus a combining dot, which is not a word
      // character, and I into a plain i: neither spelling then names a keyword.
      {"İSİM", "general"},
      {"YATIRIM", "general"},
      {"Sağlık SİGORTA", "medical"},
      {"", "general"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(classify_content(text), expected) << text;
  }
}

TEST(PiiAirlockTest, ImportanceSumsInStepOrder) {
  std::string long_text;
  for (int i = 0; i < 25; ++i) long_text += "word ";
  const std::string short_text = "one two three four five";
  struct Case {
    const std::string& text;
    const char* classification;
    bool pii;
    double expected;
  };
  const std::vector<Case> cases = {
      {long_text, "financial", true, 0.95},
      {short_text, "general", false, 0.5},
      {long_text, "medical", false, 0.7999999999999999},
      {short_text, "medical", true, 0.8999999999999999},
      {long_text, "medical", true, 0.9999999999999999},
      {short_text, "personal", true, 0.7999999999999999},
      {short_text, "unknown", false, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assess_importance(c.text, c.classification, c.pii), c.expected)
        << c.classification << " " << c.pii;
  }
  // Exactly 20 words is not "more than 20".
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w\u00a0";  // NBSP separates words like a space
  EXPECT_EQ(assess_importance(twenty, "general", false), 0.5);
  EXPECT_EQ(assess_importance(twenty + "w", "general", false), 0.6);
}

}  // namespace
}  // namespace korvane::admission
