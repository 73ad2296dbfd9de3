/*
 * Unit tests for the memory classifier, which decides whether a chat text is worth remembering and
 * answers with a JSON decision. Expected decisions are compared with the exact text py_dumps
 * produces, so key order, spacing and the escaping of non-ASCII characters are all part of what is
 * checked. The cases cover several languages, Turkish dotted and dotless i inside trigger words,
 * summaries capped at two sentences and 600 code points, the scan limit on long texts, and how
 * request bodies are parsed before classification.
 */
#include "daemon/classifier.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace korvane::daemon {
namespace {

// A remembered decision carries scope, language, topic_tags, importance and suggested_content. A
// refusal carries only a reason and, unless the text is blank, a language. Short greetings and
// acknowledgements are trivial in any language, and a text with no trigger is no_trigger_matched.
// Capital dotted İ and dotless ı inside trigger words still match, and a third sentence is left
// out of suggested_content.
TEST(ClassifierTest, DecisionsInEnglishTurkishAndOthers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Expected answers are the exact bytes of the daemon's JSON form (non-ASCII escaped).
  const Case cases[] = {
      {"thanks!", R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
      {"evet, tamam", R"({"worth_remembering": false, "reason": "trivial", "language": "tr"})"},
      {"Merhaba, nasılsın?",
       R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
      {"I'm a backend developer and I prefer tabs over spaces.",
       R"({"worth_remembering": true, "scope": "global", "language": "en", "topic_tags": ["identity", "preference"], "importance": 0.95, "suggested_content": "I'm a backend developer and I prefer tabs over spaces."})"},
      {"We decided to use SQLite for the local store because it needs no server.",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["database", "decision"], "importance": 0.85, "suggested_content": "We decided to use SQLite for the local store because it needs no server."})"},
      {"The parser should never allocate inside the hot loop of the tokenizer.",
       R"({"worth_remembering": true, "scope": "global", "language": "en", "topic_tags": ["user-rule"], "importance": 0.95, "suggested_content": "The parser should never allocate inside the hot loop of the tokenizer."})"},
      {"Ich habe den Bug gefunden und gefixt, weil der Test fehlschlug.",
       R"({"worth_remembering": true, "scope": "project", "language": "de", "topic_tags": ["bugfix", "testing"], "importance": 0.8, "suggested_content": "Ich habe den Bug gefunden und gefixt, weil der Test fehlschlug."})"},
      {"Bu projede veritabanı olarak SQLite kullanıyoruz çünkü sunucu yok.",
       R"({"worth_remembering": true, "scope": "project", "language": "tr", "topic_tags": ["database"], "importance": 0.75, "suggested_content": "Bu projede veritaban\u0131 olarak SQLite kullan\u0131yoruz \u00e7\u00fcnk\u00fc sunucu yok."})"},
      {"İ AM the maintainer of this repository.",
       R"({"worth_remembering": true, "scope": "global", "language": "en", "topic_tags": ["identity"], "importance": 0.95, "suggested_content": "\u0130 AM the maintainer of this repository."})"},
      {"MİGRATİON PLAN is ready for the team.",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["planning", "refactor"], "importance": 0.75, "suggested_content": "M\u0130GRAT\u0130ON PLAN is ready for the team."})"},
      {"The mıgratıon plan is ready for the team.",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["planning", "refactor"], "importance": 0.75, "suggested_content": "The m\u0131grat\u0131on plan is ready for the team."})"},
      {"Nothing to see here, just chatting along.",
       R"({"worth_remembering": false, "reason": "no_trigger_matched", "language": "en"})"},
      {"Çok güzel şğüİ", R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
      {"we use redis caching",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["database"], "importance": 0.75, "suggested_content": "we use redis caching"})"},
      {"Je pense que c'est une bonne idée pour demain.",
       R"({"worth_remembering": false, "reason": "no_trigger_matched", "language": "fr"})"},
      {"We switched to Redis. It is faster!  Third sentence here.",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["database"], "importance": 0.75, "suggested_content": "We switched to Redis. It is faster!"})"},
      {"   \n\t  ", R"({"worth_remembering": false, "reason": "empty"})"},
      {"My timezone is UTC+3 and I live in Ankara.",
       R"({"worth_remembering": true, "scope": "global", "language": "en", "topic_tags": ["location"], "importance": 0.85, "suggested_content": "My timezone is UTC+3 and I live in Ankara."})"},
      {"Let's use a monorepo; the roadmap says so.",
       R"({"worth_remembering": true, "scope": "project", "language": "en", "topic_tags": ["decision", "planning"], "importance": 0.85, "suggested_content": "Let's use a monorepo; the roadmap says so."})"},
      {"hello!!!   ", R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
      {"Tamam, sprint planını yarın konuşuruz, benim için uygun.", R"({"worth_remembering": true, "scope": "project", "language": "tr", "topic_tags": ["planning"], "importance": 0.65, "suggested_content": "Tamam, sprint plan\u0131n\u0131 yar\u0131n konu\u015furuz, benim i\u00e7in uygun."})"},
      {"  ping?  ", R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
      {"Yo creo que el despliegue a production va bien.",
       R"({"worth_remembering": true, "scope": "project", "language": "es", "topic_tags": ["deployment"], "importance": 0.7, "suggested_content": "Yo creo que el despliegue a production va bien."})"},
  };
  // Each failure names its input text, so the failing case can be found among the many.
  for (const auto& c : cases) EXPECT_EQ(py_dumps(classify_text(c.text)), c.expected) << c.text;
}

TEST(ClassifierTest, SummaryKeepsTwoSentencesAndCutsAt600CodePoints) {
  // About 840 code points without sentence punctuation, two bytes per "ş".
  std::string text;
  // Each repeat is 14 code points, and 60 repeats make 840 with no '.', '!' or '?'. The sentence
  // rule therefore keeps everything and only the length cap applies.
  for (int i = 0; i < 60; ++i) text += "the bug şşşşş ";
  const Json decision = classify_text(text);
  const std::string summary = decision["suggested_content"].get<std::string>();
  EXPECT_EQ(cp_len(summary), 598u);  // 600 code points cut back to the last blank, then "..."
  // 600 = 42*14 + 12, so the cut falls inside the ş run of the 43rd repeat. It moves back to the
  // blank at code point 596, which leaves 595 code points plus three dots.
  EXPECT_TRUE(summary.ends_with("şşşşş the bug...")) << summary;
  EXPECT_TRUE(summary.starts_with("the bug şşşşş the bug")) << summary;

  // No blank in the first 600 code points: nothing is dropped before "...".
  const std::string word(700, 'x');
  // The only blank within the first 600 code points follows "fix", so everything after that blank
  // is dropped.
  const std::string one = classify_text("fix " + word).at("suggested_content");
  EXPECT_EQ(one, "fix...");
  // With no blank at all in the first 600 code points, the hard cut stays at 600.
  const std::string none = classify_text(word + " bug").at("suggested_content");
  EXPECT_EQ(none, std::string(600, 'x') + "...");
}

TEST(ClassifierTest, OnlyTheHeadOfALongTextIsScannedAndTheAnswerSaysSo) {
  // Filler without any trigger or language hint, longer than the scanned head.
  std::string filler;
  while (cp_len(filler) < CLASSIFY_SCAN_LIMIT + 100) filler += "lorem ipsum dolor şit amet ";
  // Each case gives the expected reason, or nullptr for a remembered decision, and whether the
  // answer should be flagged as truncated.
  struct Case {
    std::string text;
    const char* reason;  // nullptr: worth remembering
    bool truncated;
  };
  const Case cases[] = {
      {"We decided to use SQLite. " + filler, nullptr, true},
      {filler + " We decided to use SQLite.", "no_trigger_matched", true},  // past the head
      {"We decided to use SQLite. " + filler.substr(0, 1000), nullptr, false},
  };
  // A trigger inside the scanned head is found even when the text runs past CLASSIFY_SCAN_LIMIT,
  // but a trigger after the head is not. Both long texts report truncated with scanned_characters
  // equal to the limit, and a text within the limit has no truncated key at all.
  for (const Case& c : cases) {
    const Json decision = classify_text(c.text);
    if (c.reason) {
      EXPECT_EQ(decision["reason"], c.reason);
    } else {
      EXPECT_EQ(decision["worth_remembering"], true);
      EXPECT_EQ(decision["topic_tags"], Json::parse(R"(["database", "decision"])"));
    }
    EXPECT_EQ(decision.contains("truncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(decision["truncated"], true);
      EXPECT_EQ(decision["scanned_characters"], CLASSIFY_SCAN_LIMIT);
    }
  }
  // A body parsed beforehand (on the worker pool) decides the same as one parsed here.
  const std::string body = py_dumps(Json{{"text", cases[0].text}});
  // Passing an already parsed Json must give the same bytes as letting classify_body parse the
  // body itself.
  Json parsed = Json::parse(body);
  EXPECT_EQ(py_dumps(*classify_body(body, &parsed)), py_dumps(*classify_body(body)));
  // A discarded value, the kind a failed parse leaves behind, is refused just as unparsable text
  // is.
  Json discarded(Json::value_t::discarded);
  EXPECT_FALSE(classify_body("not json", &discarded));
}

// An empty body, an object without text, a null text and a blank text all give the empty decision
// rather than failing.
TEST(ClassifierTest, RequestBodies) {
  const std::pair<const char*, const char*> accepted[] = {
      {"", R"({"worth_remembering": false, "reason": "empty"})"},
      {"{}", R"({"worth_remembering": false, "reason": "empty"})"},
      {R"({"text": null})", R"({"worth_remembering": false, "reason": "empty"})"},
      {R"({"text": "  \n "})", R"({"worth_remembering": false, "reason": "empty"})"},
      {R"({"text": "ok"})",
       R"({"worth_remembering": false, "reason": "trivial", "language": "en"})"},
  };
  for (const auto& [body, expected] : accepted) {
    auto decision = classify_body(body);
    ASSERT_TRUE(decision) << body;
    EXPECT_EQ(py_dumps(*decision), expected) << body;
  }
  // Bodies that are not JSON, are not an object, or hold a text that is not a string give no
  // decision at all.
  for (const char* body :
       {"not json", "[1, 2]", R"({"text": 5})", R"({"text": ["a"]})", "\"text\""}) {
    EXPECT_FALSE(classify_body(body)) << body;
  }
}

}  // namespace
}  // namespace korvane::daemon
