/*
 * Tests the pieces behind export and import. export_record picks and orders the fields of a listed
 * memory; jsonl_line and markdown_section render it; parse_import_line validates one line into
 * tool arguments or an error message; ExportWriter writes the output file. A record exported as a
 * JSON line must parse back into the arguments that import sends.
 */
#include "cli/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "support/temp_home.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

// The expected order is id, content, tier, created_at, topics, relevance, classification,
// source_type, superseded_by, regardless of the input's order. The null importance, the superseded
// flag and the unknown key are dropped. Quotes and newlines are escaped, but non-ASCII characters
// are written as is.
TEST(TransferTest, ExportLineKeepsTheRecordKeysInOrderAndDropsNulls) {
  const Json listed = Json::parse(R"({
    "content": "Türkçe ✓ \"quoted\"\nsecond line", "id": "m1", "tier": "episodic",
    "created_at": "2026-01-31 09:15:02.123456", "topics": ["db"], "importance": null,
    "relevance": 0.75, "superseded": true, "superseded_by": "m9",
    "classification": "general", "source_type": "chat", "unrelated": 1})");
  EXPECT_EQ(jsonl_line(export_record(listed)),
            R"({"id":"m1","content":"Türkçe ✓ \"quoted\"\nsecond line","tier":"episodic",)"
            R"("created_at":"2026-01-31 09:15:02.123456","topics":["db"],"relevance":0.75,)"
            R"("classification":"general","source_type":"chat","superseded_by":"m9"})"
            "\n");
}

TEST(TransferTest, ExportedLineImportsBackWithItsFields) {
  const Json record{{"id", "m1"},           {"content", "kept"},
                    {"tier", "working"},    {"created_at", "2026-01-31 09:15:02"},
                    {"topics", {"a", "b"}}, {"importance", 0.25}};
  std::string line = jsonl_line(record);
  // Drops the newline that jsonl_line appends, because parse_import_line takes a line without it.
  line.pop_back();
  ImportLine parsed = parse_import_line(line);
  ASSERT_TRUE(parsed.arguments) << parsed.error;
  // id is not imported, and topics becomes topic_tags.
  EXPECT_EQ(*parsed.arguments, (Json{{"content", "kept"},
                                     {"topic_tags", {"a", "b"}},
                                     {"importance", 0.25},
                                     {"tier", "working"},
                                     {"created_at", "2026-01-31 09:15:02"}}));
}

TEST(TransferTest, ImportLineErrors) {
  struct Case {
    std::string line;
    std::string error;
  };
  // content must be a non-empty string; topics and topic_tags must hold only strings; importance
  // must be a number from 0 to 1; tier may only be episodic or working; created_at must parse as
  // ISO 8601. Each message names the key as it is spelled in the line.
  const Case cases[] = {
      {"{not json", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"topics": ["a"]})", "no content"},
      {R"({"content": ""})", "no content"},
      {R"({"content": 5})", "no content"},
      {R"({"content": "x", "topics": "a"})", "topics is not a list of text"},
      {R"({"content": "x", "topic_tags": [1]})", "topic_tags is not a list of text"},
      {R"({"content": "x", "importance": 1.5})", "importance is not a number from 0 to 1"},
      {R"({"content": "x", "importance": "high"})", "importance is not a number from 0 to 1"},
      {R"({"content": "x", "tier": "semantic"})", "tier is neither \"episodic\" nor \"working\""},
      {R"({"content": "x", "created_at": "yesterday"})", "created_at is not an ISO 8601 time"},
  };
  for (const Case& c : cases) {
    ImportLine parsed = parse_import_line(c.line);
    EXPECT_FALSE(parsed.arguments) << c.line;
    EXPECT_EQ(parsed.error, c.error) << c.line;
  }
  // Nulls and unknown keys are passed over.
  ImportLine lenient = parse_import_line(
      R"({"content": "x", "topics": null, "importance": null, "id": "old", "relevance": 1})");
  ASSERT_TRUE(lenient.arguments);
  EXPECT_EQ(*lenient.arguments, (Json{{"content", "x"}}));
}

TEST(TransferTest, MarkdownSectionListsTheFieldsThenTheContent) {
  const Json record{{"id", "m1"},
                    {"content", "body"},
                    {"tier", "episodic"},
                    {"topics", {"a", "b"}},
                    {"relevance", 1.0}};
  // relevance 1.0 is printed as 1.0, not 1.
  EXPECT_EQ(markdown_section(record),
            "## m1\n\n- tier: episodic\n- topics: a, b\n- relevance: 1.0\n\nbody\n\n");
}

// An existing 0644 file, longer than what is written now, must end up 0600 and exactly 2 + 3 MiB
// long, so no tail of the old content remains.
TEST(TransferTest, WriterMakesThePrivateFileAndTruncatesAnOldOne) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "export.jsonl";
  std::ofstream(file) << "old content that is longer than the new one\n";
  ::chmod(file.c_str(), 0644);
  {
    ExportWriter writer(file.string());
    writer.write("a\n");
    // 3 << 20 bytes is 3 MiB.
    writer.write(std::string(3 << 20, 'x'));  // more than one block
    writer.finish();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), 2u + (3u << 20));
}

// Opening through a symlink throws Error and leaves the target's content unchanged. A path inside
// a missing directory throws as well.
TEST(TransferTest, WriterRefusesALink) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  EXPECT_THROW(ExportWriter{link.string()}, Error);
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_THROW(ExportWriter{(dir.path() / "no" / "dir" / "f").string()}, Error);
}

}  // namespace
}  // namespace korvane::cli
