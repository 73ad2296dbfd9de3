/*
 * Tests annihilation, which destroys a project's memories, keys and related rows, and also the
 * rows pinned to the global pool. It keeps the decision receipts and adds one receipt of its own.
 * The fixture fills a project through the real store paths, including episodic and semantic
 * memories, pins, side tables, prediction metrics and a cross-agent query. It records the distinct
 * texts and the ciphertext and key blobs as Traces. After annihilate, tests check that the listed
 * tables are empty and the receipt chain still verifies. They also search the raw bytes of each
 * database file and its -wal and -shm companions for any trace, and check counts, scope handling,
 * partial failure and the size of the noise written over stored vectors.
 */
#include "annihilation/annihilator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "annihilation/embedding_poisoner.h"
#include "base/fs.h"
#include "base/ids.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "inheritance/global_pool.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/project_reset.h"
#include "memory/semantic_store.h"
#include "memory/working_memory.h"
#include "priming/topic_predictor.h"
#include "support/fast_keys.h"
#include "support/log_capture.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "support/tool_test.h"
#include "tools/crossagent.h"
#include "tools/recall.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;

// A second project hash, used where two projects live under one home.
constexpr const char* kOtherHash = "00000000000000bb";

// What a project held before annihilation, taken from its own tables.
struct Traces {
  std::vector<std::string> canaries;     // remembered texts (some stored in the clear)
  std::vector<std::string> ciphertexts;  // encrypted_content blobs
  std::vector<std::string> wrapped_keys;  // encrypted_key blobs
};

// An unreadable or absent file reads as empty, so a missing -wal or -shm file passes the byte
// search.
std::string file_bytes(const fs::path& path) { return read_file(path).value_or(""); }

class AnnihilatorTest : public ::testing::Test {
 protected:
  AnnihilatorTest() {
    // Cheap key derivation keeps the many encrypted stores fast. The global database must exist
    // before pinning writes to it.
    testing::use_fast_key_derivation(*t_.engine);
    init_global_database(*t_.engine);
  }

  Engine& engine() { return *t_.engine; }

  // Memories in every tier and every table phase 2 clears, with pins in the pool.
  Traces fill(Project& project, const std::string& tag) {
    // Storing needs the project's keys and tables ready first.
    run_sync(t_.io, ensure_ready(project));
    Traces traces;
    std::string first_id;
    // Each of the three episodic memories is pinned to the global pool, which puts three pool rows
    // per project and two canaries per round.
    for (int i = 0; i < 3; ++i) {
      std::string canary = "CANARY-" + tag + "-episodic-" + std::to_string(i);
      traces.canaries.push_back(canary);
      EpisodicMemory memory(testing::fresh_stamp(), "local", "local",
                            canary + " we chose postgres for billing", "current");
      memory.topic_tags = {"database", "canary-topic-" + tag};
      std::string id = run_sync(t_.io, episodic::store(project, memory));
      if (first_id.empty()) first_id = id;
      std::string pin = "CANARY-" + tag + "-pinned-" + std::to_string(i);
      traces.canaries.push_back(pin);
      Json pinned = pin_episodic_to_global(project, id, std::nullopt, pin);
      EXPECT_EQ(pinned["status"], "pinned");
    }
    std::string pattern = "CANARY-" + tag + "-pattern";
    traces.canaries.push_back(pattern);
    SemanticMemory semantic(testing::fresh_stamp(), "local", "local",
                            "CANARY-" + tag + "-semantic content");
    semantic.pattern_description = pattern;
    semantic.topic_tags = {"database"};
    run_sync(t_.io, semantic::store(project, semantic));

    Db& db = project.db();
    // These rows go straight into tables annihilation also clears; the canary token points at the
    // first stored memory.
    db.run("INSERT INTO canary_tokens (id, episodic_memory_id, token_type) VALUES (?, ?, 'trap')",
           uuid4(), first_id);
    db.run("INSERT INTO behavioral_profiles (id, user_id, common_topics) VALUES (?, 'local', ?)",
           uuid4(), "[\"CANARY-" + tag + "-profile\"]");
    traces.canaries.push_back("CANARY-" + tag + "-profile");
    db.run("INSERT INTO anomaly_events (id, bas_score, details) VALUES (?, 0.9, ?)", uuid4(),
           "{\"note\": \"CANARY-" + tag + "-anomaly\"}");
    traces.canaries.push_back("CANARY-" + tag + "-anomaly");
    // A receipt made before annihilation, which must be kept rather than destroyed.
    create_receipt(project, {.receipt_type = "store", .user_id = "local"});
    // Texts kept beside the memories: predicted topic names in the metrics row, and a
    // cross-agent query in the receipt the ledger keeps.
    std::string predicted = "CANARY-" + tag + "-predicted";
    traces.canaries.push_back(predicted);
    engine().ext<priming::PredictionMetrics>().last_predicted_topics = {predicted};
    // The predicted topic is set in memory and then persisted, so the text ends up both in the
    // process and in the metrics table.
    priming::persist_prediction_metrics(project);
    std::string asked = "CANARY-" + tag + "-crossquery";
    traces.canaries.push_back(asked);
    // With no live peers the recall reaches nobody, but the query text is still written to a
    // receipt, which annihilation must not leave readable.
    ToolResult crossed = run_sync(
        t_.io, handle_crossagent(engine(), project, Json{{"action", "recall"}, {"query", asked}}));
    EXPECT_EQ(testing::tool_answer(crossed)["peers_queried"], 0);

    // Blobs are collected after every store so each ciphertext and wrapped key is searched for
    // later.
    for (const char* table : {"episodic_memories", "semantic_memories"}) {
      auto st = db.prepare(std::string("SELECT encrypted_content FROM ") + table);
      while (st.step()) traces.ciphertexts.push_back(st.blob(0));
    }
    auto keys = db.prepare("SELECT encrypted_key FROM encryption_keys");
    while (keys.step()) traces.wrapped_keys.push_back(keys.blob(0));
    return traces;
  }

  int64_t count(Project& project, const std::string& table) {
    return *project.db().query_int("SELECT COUNT(*) FROM " + table);
  }

  // Every trace searched in the bytes of the database, its log and shared-memory file.
  void expect_no_traces(const fs::path& db_path, const Traces& traces) {
    // The empty suffix is the main database file; the others are SQLite's write-ahead log and
    // shared-memory file, which can still hold old pages.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string bytes = file_bytes(db_path.string() + suffix);
      for (const auto& canary : traces.canaries) {
        EXPECT_EQ(bytes.find(canary), std::string::npos) << canary << " in " << db_path << suffix;
      }
      for (const auto& blob : traces.ciphertexts) {
        EXPECT_EQ(bytes.find(blob), std::string::npos) << "ciphertext in " << db_path << suffix;
      }
      for (const auto& blob : traces.wrapped_keys) {
        EXPECT_EQ(bytes.find(blob), std::string::npos) << "wrapped key in " << db_path << suffix;
      }
    }
  }

  void expect_emptied(Project& project, int64_t receipts_before) {
    for (const char* table : {"episodic_memories", "semantic_memories", "encryption_keys",
                              "memory_relationships", "memory_topics", "topics", "canary_tokens",
                              "behavioral_profiles", "anomaly_events", "keyword_docs", "keyword_meta"}) {
      EXPECT_EQ(count(project, table), 0) << table;
    }
    // Exactly one receipt is added, the annihilation's own, and the ledger chain must still verify
    // across it.
    EXPECT_EQ(count(project, "decision_receipts"), receipts_before + 1);
    Json chain = verify_chain(project);
    EXPECT_TRUE(chain["valid"].get<bool>()) << chain.dump();
    std::vector<DecisionReceiptModel> newest = get_receipts(project, {.limit = 1});
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].receipt_type, "annihilate");
  }

  int64_t pool_rows() {
    return *engine().get_global_db().query_int("SELECT COUNT(*) FROM global_semantic_memories");
  }

  testing::TestEngine t_;
};

TEST_F(AnnihilatorTest, ProjectLeavesNoTraceAndRecallFindsNothing) {
  Project& project = t_.default_project();
  Traces traces = fill(project, "a");
  // A working memory and a warm per-project cache (the prime cache registers like this).
  WorkingMemory working(testing::fresh_stamp(), "local", "local", "CANARY-a-working postgres",
                        "current");
  wm_store(project, "current", working);
  int purged = 0;
  // The hook stands in for a per-project cache and counts how often annihilation resets this
  // project.
  engine().ext<ProjectResetHooks>().add(this, [&](Project& p) {
    if (p.hash() == project.hash()) ++purged;
  });

  int64_t relationships = count(project, "memory_relationships");
  int64_t topic_links = count(project, "memory_topics");
  int64_t keys = count(project, "encryption_keys");
  int64_t receipts = count(project, "decision_receipts");
  // Both counts must be nonzero, or the equality checks on destroyed counts below would prove
  // nothing.
  ASSERT_GT(relationships, 0);
  ASSERT_GT(topic_links, 0);

  AnnihilationResult result = annihilate(project, "project");

  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.scope, "project");
  // Three episodic and one semantic memory were stored, so four embeddings are overwritten.
  EXPECT_EQ(result.episodic_destroyed, 3);
  EXPECT_EQ(result.semantic_destroyed, 1);
  EXPECT_EQ(result.keys_destroyed, keys);
  EXPECT_EQ(result.key_refs_destroyed.size(), static_cast<size_t>(keys));
  EXPECT_EQ(result.relationships_destroyed, relationships);
  EXPECT_EQ(result.topics_destroyed, topic_links);
  EXPECT_EQ(result.embeddings_poisoned, 4);  // stored without a model: JSON null counts
  EXPECT_EQ(result.overwrite_passes, 3);
  EXPECT_EQ(result.receipts_preserved, receipts);
  // The three pins fill made for this project.
  EXPECT_EQ(result.global_pool_rows_destroyed, 3);
  EXPECT_EQ(result.projects, std::vector<std::string>{project.hash()});
  ASSERT_TRUE(result.receipt_id);
  EXPECT_EQ(purged, 1);
  EXPECT_EQ(wm_count(project, "current"), 0u);

  expect_emptied(project, receipts);
  DecisionReceiptModel last = *get_receipt(project, *result.receipt_id);
  EXPECT_EQ(last.metadata["method"], "VORTAN-v1");
  EXPECT_EQ(last.metadata["episodic_destroyed"], 3);
  EXPECT_EQ(pool_rows(), 0);

  expect_no_traces(project.db_path(), traces);
  // Only texts are searched in the pool file, because its own encrypted blobs were never
  // collected.
  Traces pool_traces{traces.canaries, {}, {}};
  expect_no_traces(engine().home() / "global_semantic.db", pool_traces);

  // Recall over the same words the canaries used finds nothing once the memories are gone.
  ToolResult recalled = run_sync(
      t_.io, handle_recall(engine(), project, Json{{"query", "CANARY postgres billing database"}}));
  Json answer = testing::tool_answer(recalled);
  EXPECT_EQ(answer["total_results"], 0) << answer.dump();

  // The project keeps working: new memories get new keys under the same master key.
  run_sync(t_.io, ensure_ready(project));
  EpisodicMemory fresh(testing::fresh_stamp(), "local", "local", "after annihilation we use sqlite",
                       "current");
  std::string id = run_sync(t_.io, episodic::store(project, fresh));
  EXPECT_EQ(run_sync(t_.io, episodic::get(project, id))->content, fresh.content);
  EXPECT_TRUE(verify_chain(project)["valid"].get<bool>());
  // Removing the hook keeps its lambda, which captures locals, from running after the test ends.
  engine().ext<ProjectResetHooks>().remove(this);
}

TEST_F(AnnihilatorTest, LogLinesAndProcessCopiesCarryNoMemoryText) {
  Project& project = t_.default_project();
  testing::LogCapture semantic("korvane.tcmg.semantic");
  fill(project, "log");
  // The semantic store does log, but never the memory text.
  EXPECT_NE(semantic.text().find("Stored semantic memory"), std::string::npos);
  EXPECT_EQ(semantic.text().find("CANARY"), std::string::npos) << semantic.text();

  annihilate(project, "project");
  // Annihilation also clears the in-process copy of predicted topics, not only the stored row.
  EXPECT_TRUE(engine().ext<priming::PredictionMetrics>().last_predicted_topics.empty());
}

TEST_F(AnnihilatorTest, EmptyProjectCompletesWithZeroCounts) {
  Project& project = t_.default_project();
  create_receipt(project, {.receipt_type = "query", .user_id = "local"});
  // Called without a scope argument, on a project that holds only one receipt.
  AnnihilationResult result = annihilate(project);
  EXPECT_EQ(result.keys_destroyed + result.episodic_destroyed + result.semantic_destroyed +
                result.embeddings_poisoned + result.relationships_destroyed +
                result.topics_destroyed + result.global_pool_rows_destroyed,
            0);
  // The single query receipt is preserved and counted.
  EXPECT_EQ(result.receipts_preserved, 1);
  expect_emptied(project, 1);
}

TEST_F(AnnihilatorTest, KeysStoredButNeverLoadedAreCountedAndListed) {
  Project& project = t_.default_project();
  fill(project, "k");
  std::vector<std::string> stored;
  auto st = project.db().prepare("SELECT key_ref FROM encryption_keys ORDER BY key_ref");
  while (st.step()) stored.push_back(st.text(0));
  // The stored key rows stay while the cache is dropped, so the reported refs must come from the
  // table rather than from loaded keys.
  reset_project_state(project);  // the key cache is gone, the rows stay
  AnnihilationResult result = annihilate(project);
  // Sorted only to match the sorted stored list, since the order of the result is not under test.
  std::sort(result.key_refs_destroyed.begin(), result.key_refs_destroyed.end());
  EXPECT_EQ(result.key_refs_destroyed, stored);
}

TEST_F(AnnihilatorTest, ScopeAllCoversEveryProjectAndTheirPoolRows) {
  Project& a = t_.default_project();
  Project& b = t_.project(kOtherHash);
  Traces ta = fill(a, "a");
  Traces tb = fill(b, "b");
  // A pool row of a project without a database under this home stays.
  engine().get_global_db().run(
      "INSERT INTO global_semantic_memories (id, source_project_hash, source_memory_id, "
      "encrypted_content, encryption_key_ref, pattern_description, confidence_score, "
      "original_confidence) VALUES ('g1', 'ffffffffffffffff', 'm1', x'00', 'k', 'foreign', 1, 1)");
  int64_t receipts_a = count(a, "decision_receipts");
  int64_t receipts_b = count(b, "decision_receipts");

  AnnihilationResult result = annihilate(a, "all");

  EXPECT_EQ(result.scope, "all");
  // Every project with a database under this home is covered, in this order.
  EXPECT_EQ(result.projects, (std::vector<std::string>{a.hash(), b.hash()}));
  EXPECT_EQ(result.episodic_destroyed, 6);
  EXPECT_EQ(result.semantic_destroyed, 2);
  // Three pins from each project make six; the foreign row belongs to neither project and remains.
  EXPECT_EQ(result.global_pool_rows_destroyed, 6);
  EXPECT_EQ(pool_rows(), 1);
  expect_emptied(a, receipts_a);
  expect_emptied(b, receipts_b);
  EXPECT_EQ(get_receipts(a, {.limit = 1})[0].id, *result.receipt_id);
  // The single annihilation receipt is written into each project, with the scope recorded in its
  // metadata.
  EXPECT_EQ(get_receipts(b, {.limit = 1})[0].metadata["scope"], "all");
  expect_no_traces(a.db_path(), ta);
  expect_no_traces(b.db_path(), tb);
}

TEST_F(AnnihilatorTest, FailureNamesWhatWasNotDestroyed) {
  Project& a = t_.default_project();
  Project& b = t_.project(kOtherHash);
  fill(a, "a");
  fill(b, "b");
  // b's database lacks a table the protocol clears: its run fails, a's completes.
  b.db().exec("DROP TABLE anomaly_events");
  try {
    // Reaching the next line would mean the incomplete run went unreported.
    annihilate(a, "all");
    FAIL() << "expected AnnihilationIncomplete";
  } catch (const AnnihilationIncomplete& e) {
    std::string message = e.what();
    // The message names the failing project by hash and does not name the one that completed.
    EXPECT_NE(message.find(std::string("project ") + kOtherHash), std::string::npos) << message;
    EXPECT_EQ(message.find(a.hash()), std::string::npos) << message;
  }
  EXPECT_EQ(count(a, "episodic_memories"), 0);
  EXPECT_EQ(pool_rows(), 0);  // b's plaintext pins are removed even though its run failed
}

TEST_F(AnnihilatorTest, UnknownScopeTouchesNothing) {
  Project& project = t_.default_project();
  fill(project, "u");
  // The scope is checked before anything is destroyed, so all three memories remain.
  EXPECT_THROW(annihilate(project, "everything"), Error);
  EXPECT_EQ(count(project, "episodic_memories"), 3);
}

// A model of another dimension wrote the vectors: the noise keeps each one's length, so
// the rows keep their byte budget; text that is no array gets the default length.
TEST_F(AnnihilatorTest, NoiseIsAsLongAsTheStoredVector) {
  Project& project = t_.default_project();
  fill(project, "dim");
  Db& db = project.db();
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id FROM episodic_memories ORDER BY id");
    while (st.step()) ids.push_back(st.text(0));
  }
  ASSERT_EQ(ids.size(), 3u);
  Json short_vector = Json::array();
  for (int i = 0; i < 32; ++i) short_vector.push_back(0.125);
  Json long_vector = Json::array();
  for (int i = 0; i < 768; ++i) long_vector.push_back(-0.5);
  // The first two rows get vectors of foreign lengths; the third holds JSON null, which has no
  // length to keep.
  db.run("UPDATE episodic_memories SET embedding = ? WHERE id = ?", py_dumps(short_vector), ids[0]);
  db.run("UPDATE episodic_memories SET embedding = ? WHERE id = ?", py_dumps(long_vector), ids[1]);
  db.run("UPDATE episodic_memories SET embedding = 'null' WHERE id = ?", ids[2]);

  // Four embeddings: the three episodic rows edited here and the semantic memory fill stored.
  EXPECT_EQ(poison_all_embeddings(project), 4);
  // Lengths are kept for real arrays and EMBEDDING_DIM is used for null.
  const size_t expected[] = {32, 768, EMBEDDING_DIM};
  for (size_t i = 0; i < ids.size(); ++i) {
    auto st = db.prepare("SELECT embedding FROM episodic_memories WHERE id = ?");
    st.bind_all(ids[i]);
    ASSERT_TRUE(st.step());
    Json vector;
    ASSERT_TRUE(py_loads(st.text(0), vector));
    EXPECT_EQ(vector.size(), expected[i]) << i;
    EXPECT_NE(st.text(0), i == 0 ? py_dumps(short_vector) : py_dumps(long_vector));
  }
}

// Every value lies between -128/128 = -1 and 127/128 = 0.9921875, and times 128 it is a whole
// number.
TEST(NoiseVector, ValuesAreMultiplesOfOneOver128InRange) {
  Json vector;
  ASSERT_TRUE(py_loads(random_embedding(), vector));
  // With no stored vector to copy a length from, random_embedding gives 384 values.
  ASSERT_EQ(vector.size(), 384u);
  for (const Json& v : vector) {
    double x = v.get<double>();
    EXPECT_GE(x, -1.0);
    EXPECT_LE(x, 0.9921875);
    EXPECT_EQ(x * 128.0, std::floor(x * 128.0));
  }
}

}  // namespace
}  // namespace korvane
