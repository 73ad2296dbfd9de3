#include "admission/triviality_classifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admission/compressor.h"
#include "admission/pii_airlock.h"
#include "base/log.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

std::string words(int n, const std::string& tail) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "word ";
  return out + tail;
}

struct Case {
  std::string text;
  bool is_trivial;
  std::string category;
  double importance;
  double confidence;
  std::string reason;
};

// Expected values are exact doubles: the sums are formed in the classifier's order.
TEST(TrivialityClassifierTest, WorkedExamples) {
  const std::vector<Case> cases = {
      {"", true, "trivial", 0.1, 0.6, "too_short"},
      {" \t\n ", true, "trivial", 0.1, 0.6, "too_short"},
      {"Thanks!", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"teşekkür.", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"OK", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"?!", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {" hello!  ", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"use postgres", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"a b c d e", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      // Longer than 14 characters, so only the word patterns can match these.
      {"TAMAM!!!!!!!!!!!!!!!!", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"hayır !!!!!!!!!!!!!!", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"merhaba\u00a0\u00a0!!!!!!!!!!!!!", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      {"…—–“”‘’!!??..,,;;::", true, "trivial", 0.0, 0.95, "matched_trivial_pattern"},
      // "." stops at a line break, so two short lines are not one short text.
      {"ok\nok", true, "trivial", 0.1, 0.6, "too_short"},
      {"use postgres 16", true, "trivial", 0.1, 0.6, "too_short"},
      {"thank you very much", true, "trivial", 0.1, 0.6, "too_short"},
      {"sağol ! ! ! ! ! ! ! !", false, "general", 0.3, 0.5, "keyword_classification"},
      {"one two three four five", false, "general", 0.3, 0.5, "keyword_classification"},
      {"We ran the database migration last night and it finally shipped a fix for the crash "
       "that users kept seeing when they opened large projects on slow laptops every morning",
       false, "bug_fix", 0.7999999999999999, 0.8, "keyword_classification"},
      // Tie between architecture and security goes to the earlier category.
      {"The database notes mention one token for the hosted service used by this team", false,
       "architecture", 0.6, 0.8, "keyword_classification"},
      // Substrings count: "api" in rapid, "fix" in prefix.
      {"rapid prefix words in here", false, "architecture", 0.6, 0.8, "keyword_classification"},
      // A two-word keyword with no category.
      {"her zaman tab kullan lütfen", false, "general", 0.4, 0.8, "keyword_classification"},
      {words(47, "database migration fix"), false, "architecture", 0.7000000000000001, 0.8,
       "keyword_classification"},
      {words(48, "database migration fix"), false, "architecture", 0.8, 0.8,
       "keyword_classification"},
      {words(201, "database migration fix"), false, "architecture", 0.9, 0.8,
       "keyword_classification"},
      {words(201, "database migration fix crash"), false, "bug_fix", 0.9999999999999999, 0.8,
       "keyword_classification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto r = classify(c.text);
    EXPECT_EQ(r.is_trivial, c.is_trivial);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.importance_hint, c.importance);
    EXPECT_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Python's re folds İ and ı onto i under IGNORECASE, treats U+001C..U+001F as white space
// and U+180E as not; the word patterns must agree on texts too long for the length rule.
TEST(TrivialityClassifierTest, MatchesPythonOnTurkishIAndUnusualWhitespace) {
  EXPECT_EQ(classify("Hİ!!!!!!!!!!!!!!!!").reason, "matched_trivial_pattern");
  EXPECT_EQ(classify("HAYIR!!!!!!!!!!!!!!!").reason, "matched_trivial_pattern");
  EXPECT_EQ(classify("thank\x1fyou!!!!!!!!!!!!!!").reason, "matched_trivial_pattern");
  EXPECT_EQ(classify("\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c\x1c-").reason,
            "matched_trivial_pattern");
  EXPECT_EQ(classify("continue\u180e!!!!!!!!!!!!").reason, "too_short");
}

TEST(TrivialityClassifierTest, DictKeepsKeyOrderAndUnroundedValues) {
  const auto r = classify(words(201, "database migration fix crash"));
  EXPECT_EQ(py_dumps(r.to_json()), R"({"is_trivial": false, "category": "bug_fix", )"
                                   R"("importance_hint": 0.9999999999999999, "confidence": 0.8, )"
                                   R"("reason": "keyword_classification"})");
}

// What users tell the engine stays out of the logs: the debug lines of the text stages name
// lengths, types and categories only.
TEST(TrivialityClassifierTest, DebugLinesCarryNoContent) {
  testing::TempDir dir;
  LogConfig config;
  config.level = LogLevel::kDebug;
  config.file = (dir.path() / "debug.log").string();
  config.to_stderr = false;
  configure_logging(config);

  classify("Gizliparola!!");
  classify("Gizliparola ile ilgili uzun bir not burada");
  detect_pii("Gizliparola ayla@example.com");
  classify_content("Gizliparola bank");
  compress("Gizliparola notu. İkinci cümle", "summary");
  flush_logs();
  configure_logging(LogConfig{});

  std::ifstream in(config.file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find("IMA classifier: trivial match — 13 chars"), std::string::npos) << log;
  EXPECT_NE(log.find("IMA classifier: category=general, importance=0.30"), std::string::npos);
  EXPECT_NE(log.find("PII detected: ['email'] (1 instances)"), std::string::npos);
  EXPECT_NE(log.find("IMA compressor: summary — 30 -> 31 chars (ratio: 1.03)"), std::string::npos);
  EXPECT_EQ(log.find("Gizli"), std::string::npos) << log;
  EXPECT_EQ(log.find("ayla"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane::admission
