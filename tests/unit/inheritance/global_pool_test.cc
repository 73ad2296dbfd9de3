/*
 * Tests the shared pool of memories in the global database: pinning an episodic memory, promoting
 * a semantic one, querying the pool from another project by embedding or keywords, lineage, stats,
 * bulk sync, and behaviour when the global database cannot open. The fixture writes rows straight
 * into project and global tables with SQL and calls the function under test. It then reads back
 * the rows, the returned JSON and the events on the engine's bus. Query functions are coroutines,
 * so run_sync drives each one to completion on the test io_context.
 */
#include "inheritance/global_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json_writer.h"
#include "base/pyfmt.h"
#include "foundation/database.h"
#include "foundation/event_bus.h"
#include "memory/embedder.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using korvane::testing::run_sync;
using korvane::testing::TestEngine;

// B is the asking project in most queries; C is a source stored without a name.
const std::string kHashB = "bbbbbbbbbbbbbbbb";
const std::string kHashC = "cccccccccccccccc";

// A model that maps known texts to fixed vectors (the first axis for anything else).
class TableEmbedder : public Embedder {
 public:
  explicit TableEmbedder(std::map<std::string, Embedding> table) : table_(std::move(table)) {}
  void load() override {}
  // One vector per text, in input order.
  std::vector<Embedding> encode(const std::vector<std::string>& texts) override {
    std::vector<Embedding> out;
    for (const auto& t : texts) {
      auto it = table_.find(t);
      out.push_back(it != table_.end() ? it->second : Embedding{1.0, 0.0, 0.0});
    }
    return out;
  }

 private:
  std::map<std::string, Embedding> table_;
};

// The vector's JSON text, in the form these tests store in embedding columns.
std::string vec_text(const Embedding& v) {
  Json j = Json::array();
  for (double x : v) j.push_back(x);
  return py_dumps(j);
}

class GlobalPoolTest : public ::testing::Test {
 protected:
  // Each test starts with the global schema in place.
  GlobalPoolTest() { init_global_database(engine()); }

  Engine& engine() { return *te.engine; }
  Project& a() { return te.default_project(); }
  Project& b() { return te.project(kHashB); }
  Db& global() { return engine().get_global_db(); }

  // Writes a semantic memory with a fixed ciphertext of sealed: plus its id, four source episodes
  // and a fixed creation time; confidence and embedding may be NULL. INSERT OR IGNORE lets two
  // memories share a topic.
  void add_semantic(Project& p, const std::string& id, const std::string& description,
                    std::optional<double> confidence, bool pii_clean,
                    const std::vector<std::string>& topics = {},
                    std::optional<std::string> embedding = std::nullopt) {
    p.db().run(
        "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
        "encryption_key_ref, embedding, pattern_description, confidence_score, "
        "source_episodic_count, pii_verified_clean, created_at) "
        "VALUES (?, 'local', 'local', ?, 'key-memory-0123456789ab', ?, ?, ?, 4, ?, "
        "'2026-01-02T03:04:05.678Z')",
        id, Blob{"sealed:" + id}, embedding, description, confidence, pii_clean);
    for (const auto& t : topics) {
      p.db().run("INSERT OR IGNORE INTO topics (name) VALUES (?)", t);
      p.db().run("INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id,
                 t);
    }
  }

  // Writes an episodic memory whose created_at the pin copies, as checked below.
  void add_episodic(Project& p, const std::string& id, std::optional<double> confidence) {
    p.db().run(
        "INSERT INTO episodic_memories (id, user_id, org_id, encrypted_content, "
        "encryption_key_ref, content_hash, confidence_score, created_at) "
        "VALUES (?, 'local', 'local', ?, 'key-memory-aaaaaaaaaaaa', 'h', ?, "
        "'2026-01-03T00:00:00+00:00')",
        id, Blob{"sealed:" + id}, confidence);
  }

  // A pooled row written directly, as another project's promotion would have left it.
  void add_pool_row(const std::string& source_hash, const std::string& source_name,
                    const std::string& source_id, const std::string& description, double confidence,
                    std::optional<std::string> embedding = std::nullopt,
                    const std::vector<std::string>& topics = {}) {
    // The g- prefix makes each pooled id predictable from its source id. original_confidence is
    // set 0.1 above confidence_score so the two can be told apart.
    std::string gid = "g-" + source_id;
    global().run(
        "INSERT INTO global_semantic_memories (id, source_project_hash, source_project_name, "
        "source_memory_id, encrypted_content, encryption_key_ref, embedding, "
        "pattern_description, confidence_score, original_confidence, created_at) "
        "VALUES (?, ?, ?, ?, x'00', 'key-memory-bbbbbbbbbbbb', ?, ?, ?, ?, '2026-01-01')",
        gid, source_hash, source_name, source_id, embedding, description, confidence,
        confidence + 0.1);
    for (const auto& t : topics) {
      global().run("INSERT INTO global_memory_topics (memory_id, topic_name) VALUES (?, ?)", gid,
                   t);
    }
  }

  int64_t pool_count() {
    // COUNT always returns a row, so the dereference holds.
    return *global().query_int("SELECT COUNT(*) FROM global_semantic_memories");
  }

  std::vector<Json> events_of(const std::string& type) {
    std::vector<Json> out;
    // Only the newest 100 bus records are searched.
    for (auto& e : engine().ext<EventBus>().get_recent_events(100)) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> ids_of(const std::vector<Json>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e["id"].get<std::string>());
    return ids;
  }

  TestEngine te;
};

TEST_F(GlobalPoolTest, PinCopiesEpisodicOnceWithoutTax) {
  add_episodic(a(), "epi-00001-low", 0.5);
  add_episodic(a(), "epi-00002-high", 0.99);
  add_episodic(a(), "epi-00003-zero", 0.0);

  Json first = pin_episodic_to_global(a(), "epi-00001-low", std::nullopt, "use uv for venvs");
  EXPECT_EQ(first["status"], "pinned");
  EXPECT_EQ(first["source_episodic_id"], "epi-00001-low");
  // Pins take no tax: confidence is at least 0.95, so 0.5 and 0.0 are raised to it and 0.99 stays.
  EXPECT_EQ(first["confidence"], 0.95);
  EXPECT_EQ(pin_episodic_to_global(a(), "epi-00002-high")["confidence"], 0.99);
  EXPECT_EQ(pin_episodic_to_global(a(), "epi-00003-zero")["confidence"], 0.95);

  auto st = global().prepare(
      "SELECT source_project_hash, source_project_name, encrypted_content, encryption_key_ref, "
      "embedding, pattern_description, confidence_score, original_confidence, "
      "source_episodic_count, pii_verified_clean, inheritance_depth, created_at "
      "FROM global_semantic_memories WHERE id = ?");
  st.bind_all(first["global_id"].get<std::string>());
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), a().hash());
  // No project name was given, so none is stored.
  EXPECT_EQ(st.text(1), "");
  EXPECT_EQ(st.blob(2), "sealed:epi-00001-low");  // the source's ciphertext, as stored
  EXPECT_EQ(st.text(3), "key-memory-aaaaaaaaaaaa");
  // A pin carries no vector.
  EXPECT_TRUE(st.is_null(4));
  EXPECT_EQ(st.text(5), "use uv for venvs");
  EXPECT_EQ(st.real(6), 0.95);
  // original_confidence records the pinned 0.95, not the source's 0.5.
  EXPECT_EQ(st.real(7), 0.95);
  EXPECT_EQ(st.integer(8), 1);
  EXPECT_EQ(st.integer(9), 1);
  EXPECT_EQ(st.integer(10), 1);
  // created_at is the episodic row's, not the time of the pin.
  EXPECT_EQ(st.text(11), "2026-01-03T00:00:00+00:00");

  // The second pin of one memory breaks the unique pair and is answered, not thrown.
  Json again = pin_episodic_to_global(a(), "epi-00001-low");
  EXPECT_EQ(again["status"], "error");
  EXPECT_EQ(again["reason"],
            "UNIQUE constraint failed: global_semantic_memories.source_project_hash, "
            "global_semantic_memories.source_memory_id");
  // Three pins succeeded; the repeat added nothing and left no transaction open.
  EXPECT_EQ(pool_count(), 3);
  EXPECT_FALSE(global().in_transaction());

  EXPECT_EQ(pin_episodic_to_global(a(), "nope"),
            (Json{{"status", "skipped"}, {"reason", "episodic not found"}}));
  // No description given: the pin's placeholder.
  add_episodic(a(), "epi-00004", 1.0);
  // The third argument is the project name. A missing description takes the placeholder, as does
  // an empty one below.
  std::string gid = pin_episodic_to_global(a(), "epi-00004", "alpha")["global_id"];
  auto d = global().prepare(
      "SELECT pattern_description, source_project_name FROM global_semantic_memories "
      "WHERE id = ?");
  d.bind_all(gid);
  ASSERT_TRUE(d.step());
  EXPECT_EQ(d.text(0), "(global pin)");
  EXPECT_EQ(d.text(1), "alpha");
  add_episodic(a(), "epi-00005", 1.0);
  gid = pin_episodic_to_global(a(), "epi-00005", std::nullopt, "")["global_id"];
  // Lineage by global id leads back to the episodic id.
  EXPECT_EQ(get_lineage(engine(), gid)["source_memory_id"], "epi-00005");
  auto e =
      global().prepare("SELECT pattern_description FROM global_semantic_memories WHERE id = ?");
  e.bind_all(gid);
  ASSERT_TRUE(e.step());
  EXPECT_EQ(e.text(0), "(global pin)");
}

TEST_F(GlobalPoolTest, PromoteOnceThenAlreadyPromoted) {
  add_semantic(a(), "sem-11111111", "prefer pytest fixtures", 1.0, true, {"python", "testing"},
               vec_text({0.0, 1.0, 0.0}));
  Json first = promote_to_global(a(), "sem-11111111", "alpha");
  ASSERT_EQ(first["status"], "promoted") << first.dump();
  EXPECT_EQ(first["source_memory_id"], "sem-11111111");
  // Promotion lowers confidence: 1.0 is pooled as 0.9, while original_confidence keeps 1.0.
  EXPECT_DOUBLE_EQ(first["confidence"].get<double>(), 0.9);
  EXPECT_EQ(first["original_confidence"], 1.0);
  EXPECT_EQ(first["project"], "alpha");

  // A successful promotion publishes one memory_inherited_to_global event naming both ids, the
  // project and the pooled confidence.
  auto events = events_of("memory_inherited_to_global");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["memory_id"], "sem-11111111");
  EXPECT_EQ(events[0]["global_id"], first["global_id"]);
  EXPECT_EQ(events[0]["project_hash"], a().hash());
  EXPECT_EQ(events[0]["confidence"], first["confidence"]);

  Json again = promote_to_global(a(), "sem-11111111", "alpha");
  // A repeat is answered, not thrown, and adds no row, topic or event.
  EXPECT_EQ(again, (Json{{"status", "already_promoted"}, {"source_memory_id", "sem-11111111"}}));
  EXPECT_EQ(pool_count(), 1);
  // Both topics were copied by the first promotion.
  EXPECT_EQ(*global().query_int("SELECT COUNT(*) FROM global_memory_topics"), 2);
  EXPECT_EQ(events_of("memory_inherited_to_global").size(), 1u);
  EXPECT_FALSE(global().in_transaction());

  auto st = global().prepare(
      "SELECT embedding, pattern_description, confidence_score, original_confidence, "
      "source_episodic_count, created_at, user_id FROM global_semantic_memories");
  ASSERT_TRUE(st.step());
  // Embedding, description, source episode count and created_at are copied as stored.
  EXPECT_EQ(st.text(0), vec_text({0.0, 1.0, 0.0}));
  EXPECT_EQ(st.text(1), "prefer pytest fixtures");
  EXPECT_DOUBLE_EQ(st.real(2), 0.9);
  EXPECT_EQ(st.real(3), 1.0);
  EXPECT_EQ(st.integer(4), 4);
  EXPECT_EQ(st.text(5), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(st.text(6), "local");

  // Without a name the answer names the project by its hash.
  add_semantic(a(), "sem-22222222", "x", 0.8, true);
  // That name is the hash's first 8 characters, with no dots.
  EXPECT_EQ(promote_to_global(a(), "sem-22222222")["project"], a().hash().substr(0, 8));
}

TEST_F(GlobalPoolTest, PromoteSkipsMissingAndRefused) {
  EXPECT_EQ(promote_to_global(a(), "missing"),
            (Json{{"status", "skipped"}, {"reason", "Memory not found"}}));
  add_semantic(a(), "sem-pw", "rotate them monthly", 0.95, true, {"ops", "Passwords"});
  // Topic names are compared lowercased: Passwords is refused as passwords, even beside an allowed
  // topic.
  EXPECT_EQ(promote_to_global(a(), "sem-pw")["reason"],
            "Topic 'passwords' excluded from inheritance");
  add_semantic(a(), "sem-null", "no confidence", std::nullopt, true);
  // A NULL confidence counts as 0.00, printed to two places against the default 0.7.
  EXPECT_EQ(promote_to_global(a(), "sem-null")["reason"], "Confidence 0.00 < threshold 0.7");
  add_semantic(a(), "sem-pii", "contains pii", 0.99, false);
  EXPECT_EQ(promote_to_global(a(), "sem-pii")["reason"], "PII not verified clean");

  InheritancePolicy strict;
  strict.min_confidence = 0.99;
  add_semantic(a(), "sem-ok", "fine", 0.95, true);
  // A policy passed in replaces the default threshold; the empty name is allowed.
  EXPECT_EQ(promote_to_global(a(), "sem-ok", "", &strict)["reason"],
            "Confidence 0.95 < threshold 0.99");
  // No refusal leaves a row or an event.
  EXPECT_EQ(pool_count(), 0);
  EXPECT_TRUE(events_of("memory_inherited_to_global").empty());
}

TEST_F(GlobalPoolTest, PromoteRaisesOtherConstraintFailuresAndLeavesNothing) {
  add_semantic(a(), "sem-1", "same text", 0.9, true, {"t1"});
  add_semantic(a(), "sem-2", "same text", 0.9, true, {"t2"});
  // A unique rule other than the (project, memory) pair must not pass for a repeat.
  global().exec(
      "CREATE UNIQUE INDEX only_one_text ON global_semantic_memories "
      "(pattern_description)");
  ASSERT_EQ(promote_to_global(a(), "sem-1")["status"], "promoted");
  try {
    // This repeat of the description breaks the extra index, not the project and memory pair, so
    // it is thrown rather than answered as already promoted.
    promote_to_global(a(), "sem-2");
    FAIL() << "expected a database error";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_unique_violation());
  }
  // A failure after the row was written rolls the row back with its topics.
  global().exec("DROP INDEX only_one_text");
  global().exec(
      "CREATE TRIGGER no_topics BEFORE INSERT ON global_memory_topics "
      "BEGIN SELECT RAISE(ABORT, 'topics refused'); END");
  // The trigger aborts the first topic insert, after the memory row went in.
  EXPECT_THROW(promote_to_global(a(), "sem-2"), SqliteError);
  // The count stays at 1: sem-2's row was rolled back with the failed topics.
  EXPECT_EQ(pool_count(), 1);
  EXPECT_FALSE(global().in_transaction());
}

TEST_F(GlobalPoolTest, KeywordQueryFromAnotherProject) {
  add_pool_row(a().hash(), "alpha", "m1", "Use postgres connection pooling via pgbouncer", 0.9,
               std::nullopt, {"postgres", "ops"});
  add_pool_row(a().hash(), "alpha", "m2", "postgres only", 0.95);    // 1/3 of the words: dropped
  add_pool_row(kHashC, "", "m3", "Pooling and postgres tips", 0.6);  // 2/3, lower confidence
  add_pool_row(kHashB, "beta", "m4", "postgres connection pooling", 0.99);  // own project
  add_pool_row(kHashC, "gamma", "m5", "Postgres CONNECTION", 0.5);

  // The query words are postgres, connection and pooling. Similarity is the matched share times
  // 0.5, and relevance is similarity times confidence, so m1 scores 1 x 0.5 x 0.9 = 0.45.
  auto got = run_sync(te.io, query_global_pool(engine(), "postgres connection pooling", kHashB));
  // m2 falls below the word floor and m4 comes from B, the asking project. The rest sort by
  // relevance: 0.45, 0.2, 0.167.
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"g-m1", "g-m3", "g-m5"}));
  // Key order and values of one entry.
  Json expected = Json::object();
  expected["id"] = "g-m1";
  expected["content"] = "Use postgres connection pooling via pgbouncer";
  expected["pattern_description"] = "Use postgres connection pooling via pgbouncer";
  expected["topic_tags"] = Json::array({"ops", "postgres"});
  expected["confidence_score"] = 0.9;
  expected["original_confidence"] = 0.9 + 0.1;
  expected["similarity"] = 0.5;
  expected["relevance"] = 0.45;
  expected["source_project"] = a().hash();
  expected["source_project_name"] = "alpha";
  expected["source_memory_id"] = "m1";
  // add_pool_row sets no source_episodic_count, and the entry reports 0.
  expected["source_episodic_count"] = 0;
  expected["inheritance_depth"] = 1;
  // The test does not fix inherited_at, so the expectation copies it.
  expected["inherited_at"] = got[0]["inherited_at"];
  expected["created_at"] = "2026-01-01";
  expected["inherited"] = true;
  expected["tier"] = "semantic";
  // Topic order is the table's; compare as sets.
  Json actual = got[0];
  std::vector<std::string> tags = actual["topic_tags"];
  std::sort(tags.begin(), tags.end());
  actual["topic_tags"] = tags;
  // Comparing the dumped text checks key order as well as values.
  EXPECT_EQ(py_dumps(actual), py_dumps(expected));
  EXPECT_TRUE(got[0]["inherited_at"].is_string());

  EXPECT_EQ(got[1]["similarity"], 0.333);  // 2 of 3 words x 0.5
  EXPECT_EQ(got[1]["relevance"], 0.2);     // round(1/3 x 0.6, 3)
  // A source without a name is shown as its hash's first 8 characters and three dots.
  EXPECT_EQ(got[1]["source_project_name"], "cccccccc...");
  // m5 matches 2 of 3 words case-insensitively: 0.333 x 0.5 rounds to 0.167.
  EXPECT_EQ(got[2]["relevance"], 0.167);

  // The limit keeps the best; project A never sees its own rows.
  EXPECT_EQ(ids_of(run_sync(te.io,
                            query_global_pool(engine(), "postgres connection pooling", kHashB, 1))),
            (std::vector<std::string>{"g-m1"}));
  auto from_a =
      run_sync(te.io, query_global_pool(engine(), "postgres connection pooling", a().hash(), 10));
  for (const auto& e : from_a) EXPECT_NE(e["source_project"], a().hash());
  // From A, B's m4 leads with 1 x 0.5 x 0.99 = 0.495, ahead of m3 and m5.
  EXPECT_EQ(ids_of(from_a), (std::vector<std::string>{"g-m4", "g-m3", "g-m5"}));

  // Words of two characters or fewer do not count; no usable word matches nothing.
  EXPECT_TRUE(run_sync(te.io, query_global_pool(engine(), "db is ok", kHashB)).empty());
}

TEST_F(GlobalPoolTest, KeywordFloorIsFortyPercentOfWords) {
  add_pool_row(a().hash(), "alpha", "two-of-five", "alpha beta", 1.0);
  add_pool_row(a().hash(), "alpha", "one-of-five", "alpha", 1.0);
  // There are five usable words. alpha beta matches 2 of 5, which meets the 40 percent floor with
  // similarity 0.4 x 0.5 = 0.2; alpha alone, 1 of 5, is dropped.
  auto got = run_sync(te.io, query_global_pool(engine(), "alpha beta gamma delta epsilon", kHashB));
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"g-two-of-five"}));
  EXPECT_EQ(got[0]["similarity"], 0.2);
}

TEST_F(GlobalPoolTest, EmbeddingQueryRanksBySimilarityTimesConfidence) {
  // The query text maps to the unit vector on the first axis.
  engine().set_service<Embedder>(std::make_unique<TableEmbedder>(
      std::map<std::string, Embedding>{{"how do I pool connections", {1.0, 0.0, 0.0}}}));
  add_pool_row(a().hash(), "alpha", "close", "unrelated words", 0.5, vec_text({0.9, 0.1, 0.0}));
  add_pool_row(a().hash(), "alpha", "exact", "unrelated words", 0.9, vec_text({1.0, 0.0, 0.0}));
  add_pool_row(a().hash(), "alpha", "far", "how pool connections", 1.0,
               vec_text({0.0, 1.0, 0.0}));  // keyword match ignored: its vector decides
  // A stored JSON null does not fall back to keywords as a missing vector does; this row is
  // expected absent despite matching every word.
  add_pool_row(a().hash(), "alpha", "nullvec", "how pool connections", 1.0, "null");
  // A pin has no vector: it falls back to the keyword path ("how", "pool", "connections").
  add_pool_row(a().hash(), "alpha", "pin", "how do pool connections", 0.8);
  // A vector that does not parse is expected absent too.
  add_pool_row(a().hash(), "alpha", "garbage", "x", 1.0, "[1.0, oops");
  // Same vector as exact, but from B, the asking project, so it is excluded.
  add_pool_row(kHashB, "beta", "own", "x", 1.0, vec_text({1.0, 0.0, 0.0}));

  auto got = run_sync(te.io, query_global_pool(engine(), "how do I pool connections", kHashB));
  // The relevances are 0.9, about 0.497 and 0.4; the pin's three of three usable words give 0.5,
  // times 0.8. far's zero cosine keeps it out.
  ASSERT_EQ(ids_of(got), (std::vector<std::string>{"g-exact", "g-close", "g-pin"}));
  EXPECT_EQ(got[0]["similarity"], 1.0);
  EXPECT_EQ(got[0]["relevance"], 0.9);
  // The cosine of (1, 0, 0) with (0.9, 0.1, 0) is 0.9 over the root of 0.81 + 0.01.
  double cos = 0.9 / std::sqrt(0.82);
  EXPECT_EQ(got[1]["similarity"], py_round(cos, 3));
  EXPECT_EQ(got[1]["relevance"], py_round(cos * 0.5, 3));
  EXPECT_EQ(got[2]["similarity"], 0.5);
  EXPECT_EQ(got[2]["relevance"], 0.4);
}

TEST_F(GlobalPoolTest, EqualRelevanceKeepsConfidenceOrder) {
  // 5 of 5 words x 0.8 and 4 of 5 words x 1.0 both give relevance 0.4.
  add_pool_row(a().hash(), "alpha", "more-similar", "alpha beta gamma delta epsilon", 0.8);
  add_pool_row(a().hash(), "alpha", "more-confident", "alpha beta gamma delta", 1.0);
  add_pool_row(a().hash(), "alpha", "best", "alpha beta gamma delta epsilon", 0.9);
  auto got = run_sync(te.io, query_global_pool(engine(), "alpha beta gamma delta epsilon", kHashB));
  // Relevance 0.45 leads; the two at 0.4 tie, and the higher confidence, 1.0, comes first.
  EXPECT_EQ(ids_of(got),
            (std::vector<std::string>{"g-best", "g-more-confident", "g-more-similar"}));
  EXPECT_EQ(got[1]["relevance"], got[2]["relevance"]);
}

TEST_F(GlobalPoolTest, LineageByEitherId) {
  add_pool_row(kHashC, "", "src-1", "d", 0.8);
  Json by_global = get_lineage(engine(), "g-src-1");
  EXPECT_EQ(by_global["found"], true);
  EXPECT_EQ(by_global["global_id"], "g-src-1");
  EXPECT_EQ(by_global["source_project_hash"], kHashC);
  EXPECT_EQ(by_global["source_project_name"], "cccccccc...");
  EXPECT_EQ(by_global["source_memory_id"], "src-1");
  EXPECT_EQ(by_global["confidence_score"], 0.8);
  EXPECT_EQ(by_global["inheritance_depth"], 1);
  // Looking up by the source memory id gives the same answer as looking up by the global id.
  EXPECT_EQ(get_lineage(engine(), "src-1"), by_global);
  // A miss reports found false and echoes the id asked for.
  EXPECT_EQ(get_lineage(engine(), "nothing"), (Json{{"found", false}, {"memory_id", "nothing"}}));
}

TEST_F(GlobalPoolTest, StatsCountForTheCallersProject) {
  add_pool_row(a().hash(), "alpha", "1", "d", 0.8);
  add_pool_row(a().hash(), "alpha", "2", "d", 0.8);
  add_pool_row(kHashB, "", "3", "d", 0.8);
  Json for_b = get_global_stats(b());
  EXPECT_EQ(for_b["total"], 3);
  // Counts are relative to the project passed: B's one row is current and A's two are others.
  EXPECT_EQ(for_b["from_current"], 1);
  EXPECT_EQ(for_b["from_others"], 2);
  // B has no name, so it shows as its hash prefix with three dots.
  EXPECT_EQ(py_dumps(for_b["projects"]),
            py_dumps(Json::array({Json{{"hash", a().hash()}, {"name", "alpha"}, {"count", 2}},
                                  Json{{"hash", kHashB}, {"name", "bbbbbbbb..."}, {"count", 1}}})));
  EXPECT_EQ(get_global_stats(a())["from_current"], 2);
}

TEST_F(GlobalPoolTest, SyncPromotesTheBoundProjectsCleanMemories) {
  add_semantic(b(), "b-1", "one", 0.9, true, {"go"});
  add_semantic(b(), "b-2", "two", 1.0, true);
  add_semantic(b(), "b-3", "low", 0.4, true);
  add_semantic(b(), "b-4", "dirty", 1.0, false);
  add_semantic(a(), "a-1", "default project's", 1.0, true);
  // The name sync should store, read with the helper tested below.
  std::string name = read_project_name(b());

  // Only PII-clean memories are evaluated, so b-4 is not counted. b-3 at 0.4 is skipped on
  // confidence, and a-1 in the default project is untouched.
  Json first = sync_all_local(b());
  EXPECT_EQ(py_dumps(first), py_dumps(Json{{"total_evaluated", 3},
                                           {"promoted", 2},
                                           {"already_in_global", 0},
                                           {"skipped", 1},
                                           {"project_hash", kHashB},
                                           {"project_name", name}}));
  // Every pooled row is labelled with the bound project, never the default one.
  EXPECT_EQ(*global().query_int("SELECT COUNT(*) FROM global_semantic_memories "
                                "WHERE source_project_hash = ? AND source_project_name = ?",
                                kHashB, name),
            2);
  // A second run finds both promoted rows already pooled and skips b-3 again.
  Json second = sync_all_local(b());
  EXPECT_EQ(second["promoted"], 0);
  EXPECT_EQ(second["already_in_global"], 2);
  EXPECT_EQ(second["skipped"], 1);
  EXPECT_EQ(pool_count(), 2);

  // B's own memories are not served back to B as inherited.
  EXPECT_TRUE(run_sync(te.io, query_global_pool(engine(), "one two", kHashB)).empty());
}

TEST_F(GlobalPoolTest, ProjectNameFromProjectJson) {
  // The name comes from the name field of project.json.
  std::ofstream(b().dir() / "project.json") << R"({"cwd": "/w/beta", "name": "beta"})";
  EXPECT_EQ(read_project_name(b()), "beta");
  // Text that is not JSON reads as an empty name, as does a missing file.
  std::ofstream(b().dir() / "project.json") << "not json";
  EXPECT_EQ(read_project_name(b()), "");
  std::filesystem::remove(b().dir() / "project.json");
  EXPECT_EQ(read_project_name(b()), "");
}

TEST(GlobalPoolUnavailableTest, ReadsDegradeAndWritesThrow) {
  TestEngine te;
  Engine& engine = *te.engine;
  // A directory where the database file should be: it cannot be opened.
  std::filesystem::create_directories(engine.home() / "global_semantic.db");
  Project& p = te.default_project();
  // Reads degrade: the query returns nothing, stats return zeros and lineage reports the database
  // as unavailable.
  EXPECT_TRUE(run_sync(te.io, query_global_pool(engine, "anything at all", "x")).empty());
  EXPECT_EQ(py_dumps(get_global_stats(p)),
            R"({"total": 0, "from_current": 0, "from_others": 0, "projects": []})");
  EXPECT_EQ(get_lineage(engine, "m"),
            (Json{{"found", false}, {"error", "Global DB not available"}}));
  p.db().run(
      "INSERT INTO semantic_memories (id, encrypted_content, encryption_key_ref, "
      "confidence_score, pii_verified_clean) VALUES ('s', x'00', 'k', 1.0, 1)");
  // The row passes the confidence and PII checks, so promotion reaches the global write and
  // throws.
  EXPECT_THROW(promote_to_global(p, "s"), Error);
}

}  // namespace
}  // namespace korvane
