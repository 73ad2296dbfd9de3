/*
 * Checks the text renderers behind human-readable output: one_line folding and truncation, column
 * alignment in format_table, and the list, search, show and fields layouts. Widths and cuts are
 * counted in code points, so multi-byte UTF-8 text lines up in columns and is never split inside a
 * character.
 */
#include "cli/format.h"

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

// max includes the ellipsis: "abcdefg" with max 6 keeps five letters plus the ellipsis, while a
// text of exactly max code points stays whole. Ten two-byte letters with max 5 become four letters
// plus the ellipsis. Runs of white space fold to one space and are trimmed at both ends.
TEST(FormatTest, OneLineFoldsWhiteSpaceAndCutsByCodePoints) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", 10, "plain"},          {"  two\n\nlines\tand  tabs ", 40, "two lines and tabs"},
      {"abcdef", 6, "abcdef"},         {"abcdefg", 6, "abcde\u2026"},
      {"çğıöşüçğıö", 5, "çğıö\u2026"}, {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(one_line(c.text, c.max), c.expected) << c.text;
}

TEST(FormatTest, TableAlignsColumnsByCodePoints) {
  const std::string table =
      format_table({"ID", "TOPICS", "CONTENT"}, {{"m1", "größe", "first"}, {"m22", "a", "x"}});
  // Each column is as wide as its widest cell plus two spaces. ID's column is 3 wide because of
  // m22, so "ID" is followed by three spaces. "größe" counts as 5 code points, not its 7 bytes.
  EXPECT_EQ(table,
            "ID   TOPICS  CONTENT\n"
            "m1   größe   first\n"
            "m22  a       x\n");
  // A short row leaves its cells empty and no blanks at the end of the line.
  EXPECT_EQ(format_table({"A", "B"}, {{"x"}}), "A  B\nx\n");
}

TEST(FormatTest, ListShowsOneRowPerMemoryAndTheNextCursor) {
  const Json answer = Json::parse(R"({
    "memories": [
      {"id": "m1", "tier": "episodic", "created_at": "2026-01-31 09:15:02", "topics": ["db", "ops"],
       "importance": null, "relevance": 1.0, "superseded": true, "content": "line one\nline two"},
      {"id": "m2", "tier": "working", "created_at": "2026-01-31 09:16:00", "topics": [],
       "importance": 0.5, "relevance": null, "superseded": false, "content": "short"}],
    "count": 2, "next_cursor": "CUR"})");
  const std::string text = format_list(answer);
  // Newlines in the content fold to spaces, superseded rows get a tag in front, topics are joined
  // by a comma and a space, and a non-null next_cursor adds a line with the command that continues
  // the listing.
  EXPECT_NE(text.find("ID  TIER      CREATED              TOPICS   CONTENT\n"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("m1  episodic  2026-01-31 09:15:02  db, ops  (superseded) line one line two\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nMore: korvane list --cursor CUR\n"), std::string::npos);
  EXPECT_EQ(format_list(Json::parse(R"({"memories": [], "next_cursor": null})")),
            "(no memories)\n");
}

TEST(FormatTest, SearchListsEveryTierWithItsScore) {
  const Json answer = Json::parse(R"({"query": "q",
    "working": [{"id": "w1", "content": "now", "relevance": null, "similarity": 0.5}],
    "episodic": [{"id": "e1", "content": "then", "relevance": 0.876}],
    "semantic": [], "inherited": [{"id": "g1", "content": "elsewhere"}]})");
  // A null relevance falls back to similarity (0.5 prints as 0.50). Scores are rounded to two
  // decimals (0.876 gives 0.88), a row with no score shows "-", and empty tiers add no rows.
  EXPECT_EQ(format_search(answer),
            "TIER       ID  RELEVANCE  CONTENT\n"
            "working    w1  0.50       now\n"
            "episodic   e1  0.88       then\n"
            "inherited  g1  -          elsewhere\n");
  EXPECT_EQ(format_search(Json::parse(R"({"working": [], "episodic": []})")),
            "No memories match.\n");
}

TEST(FormatTest, ShowPrintsTheContentInFullAndTheSections) {
  const Json answer = Json::parse(R"({
    "memory": {"id": "m1", "content": "all of it\nsecond line", "tier": "episodic",
               "topic_tags": ["db"]},
    "decay": {"current_relevance": 0.9}, "related_memories": []})");
  // Memory fields come first, with lists joined, then the full content between blank lines, then
  // the other sections flattened with dotted keys. An empty list prints nothing after its colon.
  EXPECT_EQ(format_show(answer),
            "id: m1\ntier: episodic\ntopic_tags: db\n\nall of it\nsecond line\n\n"
            "decay.current_relevance: 0.9\nrelated_memories: \n");
}

TEST(FormatTest, FieldsFlattenNestedObjects) {
  // Nested keys are joined with dots, and null prints as "-".
  EXPECT_EQ(format_fields(Json::parse(R"({"status": "forgotten", "n": 2,
                                           "project": {"hash": "ab", "x": {"y": null}}})")),
            "status: forgotten\nn: 2\nproject.hash: ab\nproject.x.y: -\n");
}

}  // namespace
}  // namespace korvane::cli
