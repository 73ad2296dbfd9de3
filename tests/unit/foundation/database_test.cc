/*
 * These tests cover per-project and global database setup. init_database is run repeatedly and
 * over old schemas: it writes project.json, adds migration columns, and lets only duplicate-column
 * errors pass. Further tests check foreign keys and column defaults, separate databases for each
 * project hash with lazy reopening, and uniqueness in the global database. They also check how
 * project listing and current-project info read back what setup wrote.
 */
#include "foundation/database.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> columns(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind_all(table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

TEST(DatabaseTest, InitTwiceKeepsSchemaAndProjectJson) {
  testing::TestEngine t;
  Project& p = t.engine->default_project();
  init_database(p);
  fs::path meta = p.dir() / "project.json";
  auto first = read_file(meta);
  ASSERT_TRUE(first);
  auto cols = columns(p.db(), "semantic_memories");
  init_database(p);
  EXPECT_EQ(read_file(meta), first);
  EXPECT_EQ(columns(p.db(), "semantic_memories"), cols);
  // ALTER TABLE ADD COLUMN appends, so the migration columns come last, and a second init adds
  // nothing.
  EXPECT_EQ(cols.back(), "inherited_at");
  auto rc = columns(p.db(), "decision_receipts");
  EXPECT_EQ(rc.back(), "cross_agent_ref");

  Json j;
  ASSERT_TRUE(py_loads(*first, j));
  EXPECT_EQ(j["cwd"], t.engine->default_cwd());
  EXPECT_EQ(j["name"], "workspace");
  // The file is indented by two spaces with cwd as its first key, and the second init leaves it
  // byte-identical.
  EXPECT_EQ(first->substr(0, 11), "{\n  \"cwd\": ");

  struct stat st {};
  ASSERT_EQ(::stat(t.engine->home().c_str(), &st), 0);
  // Both the home and the project directory are owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DatabaseTest, OldDatabaseGainsMigrationColumns) {
  testing::TestEngine t;
  Project& p = t.engine->project("00000000000000aa");
  p.db().exec(
      "CREATE TABLE semantic_memories (id TEXT PRIMARY KEY, org_id TEXT NOT NULL DEFAULT "
      "'local', user_id TEXT, encrypted_content BLOB NOT NULL, encryption_key_ref TEXT NOT "
      "NULL, embedding TEXT, pattern_description TEXT, confidence_score REAL DEFAULT 1.0, "
      "source_episodic_count INTEGER DEFAULT 0, source_episodic_ids TEXT DEFAULT '[]', "
      "pii_verified_clean INTEGER DEFAULT 0, created_at TEXT, updated_at TEXT)");
  // A table created without the newer columns must gain them rather than make init fail because
  // the table already exists.
  init_database(p);
  auto cols = columns(p.db(), "semantic_memories");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "source_project_hash"), cols.end());
  EXPECT_NE(std::find(cols.begin(), cols.end(), "inheritance_depth"), cols.end());
}

TEST(DatabaseTest, MigrationFailureOtherThanDuplicateColumnPropagates) {
  testing::TestEngine t;
  Project& p = t.engine->project("00000000000000ab");
  // A view in place of a table cannot take a column: that failure must not be hidden.
  p.db().exec("CREATE VIEW decision_receipts AS SELECT 1 AS id");
  // Unlike a duplicate column, this SqliteError escapes init_database.
  EXPECT_THROW(init_database(p), SqliteError);
}

TEST(DatabaseTest, ForeignKeysAndDefaults) {
  testing::TestEngine t;
  Project& p = t.default_project();
  // The topic row references a memory that does not exist, so this fails on the connection's
  // foreign-key check.
  EXPECT_THROW(p.db().run("INSERT INTO memory_topics(memory_id, topic_name) VALUES (?, ?)", "m",
                          "nope"),
               SqliteError);
  p.db().run(
      "INSERT INTO episodic_memories(id, encrypted_content, encryption_key_ref, content_hash) "
      "VALUES (?, ?, ?, ?)",
      "m1", Blob{"x"}, "key-user_mek-000000000000", "h");
  auto st = p.db().prepare("SELECT created_at, pii_tags, source_type FROM episodic_memories");
  ASSERT_TRUE(st.step());
  std::string created = st.text(0);
  EXPECT_EQ(created.size(), 24u) << created;  // 2026-01-31T09:15:02.123Z
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(st.text(1), "[]");
  EXPECT_EQ(st.text(2), "chat");
}

// Each hash has its own database; asking for the same hash returns the same Project object.
TEST(DatabaseTest, ProjectsShareNothingAndCloseReopens) {
  testing::TestEngine t;
  Project& a = t.project("000000000000000a");
  Project& b = t.project("000000000000000b");
  a.db().run("INSERT INTO topics(name) VALUES (?)", "alpha");
  EXPECT_EQ(b.db().query_int("SELECT COUNT(*) FROM topics"), 0);
  EXPECT_EQ(&t.engine->project("000000000000000a"), &a);
  t.engine->close_all_dbs();
  EXPECT_FALSE(a.db_open());
  // db() reopens after close_all_dbs, and the row written before closing is still there.
  EXPECT_EQ(a.db().query_int("SELECT COUNT(*) FROM topics"), 1);
}

TEST(DatabaseTest, GlobalSchema) {
  testing::TestEngine t;
  init_global_database(*t.engine);
  Db& g = t.engine->get_global_db();
  g.run(
      "INSERT INTO global_semantic_memories(id, source_project_hash, source_memory_id, "
      "encrypted_content, encryption_key_ref, confidence_score, original_confidence) VALUES "
      "(?, ?, ?, ?, ?, ?, ?)",
      "g1", "p", "m", Blob{"x"}, "k", 0.8, 0.9);
  try {
    // g2 differs only in id, so the unique constraint covers the pair of source_project_hash and
    // source_memory_id.
    g.run(
        "INSERT INTO global_semantic_memories(id, source_project_hash, source_memory_id, "
        "encrypted_content, encryption_key_ref, confidence_score, original_confidence) VALUES "
        "(?, ?, ?, ?, ?, ?, ?)",
        "g2", "p", "m", Blob{"x"}, "k", 0.8, 0.9);
    FAIL() << "duplicate pair accepted";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
  EXPECT_TRUE(fs::exists(t.engine->home() / "global_semantic.db"));
}

TEST(DatabaseTest, ListingSkipsBadDirectories) {
  testing::TestEngine t;
  t.project("00000000000000c1");
  fs::path root = t.engine->home() / "projects";
  fs::create_directories(root / "nometa");
  std::ofstream(root / "afile") << "x";
  // A directory without project.json, a plain file, and a directory with broken project.json are
  // all skipped, leaving only the real project. Its keys come from project.json first, then hash,
  // db_exists and db_size_kb.
  fs::create_directories(root / "broken");
  std::ofstream(root / "broken" / "project.json") << "{not json";
  Json list = list_projects(*t.engine);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hash"], "00000000000000c1");
  EXPECT_EQ(list[0]["db_exists"], true);
  auto keys = std::vector<std::string>();
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "name", "created_at", "hash", "db_exists",
                                            "db_size_kb"}));
  EXPECT_TRUE(list[0]["db_size_kb"].is_number_float());
}

TEST(DatabaseTest, CurrentProjectInfo) {
  testing::TestEngine t;
  // Before the default project is opened, info has no created_at, db_exists is false and the size
  // is 0; after t.default_project(), created_at is a string.
  Json before = get_current_project_info(*t.engine);
  EXPECT_FALSE(before.contains("created_at"));
  EXPECT_EQ(before["db_exists"], false);
  EXPECT_EQ(before["db_size_kb"], 0);
  t.default_project();
  Json after = get_current_project_info(*t.engine);
  EXPECT_EQ(after["hash"], t.engine->default_project_hash());
  EXPECT_EQ(after["name"], "workspace");
  EXPECT_TRUE(after["created_at"].is_string());
}

}  // namespace
}  // namespace korvane
