/*
 * Tests the semantic memory store against a temporary project database. Storing encrypts the
 * content, writes the row, its data key and its topic rows, and publishes a memory_stored event.
 * Querying decrypts the rows and filters them by org and user. The fixture builds a TestEngine
 * with fast key derivation. SemanticStoreModelTest also installs a FakeEmbedder before the default
 * project is taken, so only that subclass exercises similarity ranking. Helpers wrap the coroutine
 * API in run_sync and give each pattern an explicit creation minute, so recency order is fixed.
 * Other tests cover profile order by confidence, placeholders for unreadable content, cleanup
 * after a failed store, and parsing of stored embedding text.
 */
#include "memory/semantic_store.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json_writer.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/event_bus.h"
#include "memory/embedder.h"
#include "memory/memory_rows.h"
#include "support/fake_embedder.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeEmbedder;
using testing::run_sync;
using testing::TestEngine;

class SemanticStoreTest : public ::testing::Test {
 protected:
  // Fast key derivation is switched on before any key is made. With with_model set, the engine
  // takes ownership of the fake embedder as its Embedder service, and model_ keeps a non-owning
  // pointer so a test can ask it for the vector it gives a text.
  explicit SemanticStoreTest(bool with_model = false) {
    testing::use_fast_key_derivation(*te_.engine);
    if (with_model) {
      auto model = std::make_unique<FakeEmbedder>();
      model_ = model.get();
      te_.engine->set_service<Embedder>(std::move(model));
    }
    project_ = &te_.default_project();
  }

  Project& p() { return *project_; }
  Db& db() { return p().db(); }

  // A pattern created `minute` minutes after a fixed origin (recency order is explicit).
  SemanticMemory pattern(const std::string& description, const std::string& content, int minute,
                         const std::string& user = "local") {
    SemanticMemory m(testing::fresh_stamp(), user, "local", content);
    m.pattern_description = description;
    m.created_at = *parse_iso("2026-01-01T00:00:00");
    // Minute 1 adds 60'000'000 micros, so the row reads back created_at one minute past the
    // origin, as the first test asserts.
    m.created_at.micros += int64_t{minute} * 60'000'000;
    return m;
  }

  // Returns the id that semantic::store reports, which the first test shows equals the memory's
  // own id.
  std::string store(SemanticMemory m) {
    return run_sync(te_.io, semantic::store(p(), std::move(m)));
  }
  // Defaults query user "local" in org "local" with limit 10. Passing std::nullopt for user drops
  // the user filter: the newest rows of every user in the org come back.
  std::vector<SemanticMemory> query(const std::string& text, int64_t limit = 10,
                                    std::optional<std::string> user = "local",
                                    const std::string& org = "local") {
    return run_sync(te_.io, semantic::query(p(), org, user, text, limit));
  }
  static std::vector<std::string> descriptions(const std::vector<SemanticMemory>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.pattern_description);
    return out;
  }

  // Owns the engine, its io context and the default project that project_ points into, so it must
  // outlive every pointer below.
  TestEngine te_;
  FakeEmbedder* model_ = nullptr;
  Project* project_ = nullptr;
};

// Same fixture with the fake embedder installed, so queries rank by similarity and return vectors
// and scores.
class SemanticStoreModelTest : public SemanticStoreTest {
 protected:
  SemanticStoreModelTest() : SemanticStoreTest(true) {}
};

TEST_F(SemanticStoreTest, StoredPatternReadsBackDecryptedWithoutTopicTags) {
  SemanticMemory m = pattern("Prefers uv over pip", "User installs with uv in every project", 1);
  m.topic_tags = {"python", "tooling"};
  m.confidence_score = 0.8;
  m.source_episodic_count = 3;
  m.source_episodic_ids = {"e1", "e2", "e3"};
  m.pii_verified_clean = true;
  const std::string id = store(m);
  EXPECT_EQ(id, m.id);

  auto st = db().prepare(
      "SELECT encrypted_content, encryption_key_ref, embedding, source_episodic_ids, "
      "pii_verified_clean, created_at, updated_at, inheritance_depth FROM semantic_memories "
      "WHERE id = ?");
  st.bind_all(id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.blob(0).find("uv in every project"), std::string::npos);  // encrypted at rest
  // The ciphertext is exactly 28 bytes longer than the plaintext. The 38-byte content here gives a
  // 66-byte blob.
  EXPECT_EQ(st.blob(0).size(), 12 + m.content.size() + 16);
  const std::string key_ref = st.text(1);
  // rfind from position 0 is a prefix test: the key ref must start with "key-memory-".
  EXPECT_EQ(key_ref.rfind("key-memory-", 0), 0u);
  EXPECT_EQ(st.text(2), "null");  // no model: the JSON text null, not SQL NULL
  EXPECT_EQ(st.text(3), R"(["e1", "e2", "e3"])");
  EXPECT_EQ(st.integer(4), 1);
  EXPECT_EQ(st.text(5), "2026-01-01T00:01:00");
  EXPECT_TRUE(parse_iso(st.text(6)).has_value());
  EXPECT_EQ(st.integer(7), 0);  // later columns stay at their defaults
  // The data key was stored with the row.
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM encryption_keys WHERE key_ref = ?", key_ref), 1);
  // Both tags are written as topic rows, even though a query returns no tags (checked below).
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM memory_topics WHERE memory_id = ?", id), 2);

  // Without a model the query text is ignored, and the newest rows come back.
  auto got = query("anything");
  ASSERT_EQ(got.size(), 1u);
  const SemanticMemory& r = got[0];
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.content, m.content);
  EXPECT_EQ(r.pattern_description, m.pattern_description);
  EXPECT_EQ(r.confidence_score, 0.8);
  EXPECT_EQ(r.source_episodic_count, 3);
  // A search answers the sources' count, not their ids (the row keeps them, read above).
  EXPECT_TRUE(r.source_episodic_ids.empty());
  EXPECT_TRUE(r.pii_verified_clean);
  EXPECT_EQ(r.created_at, m.created_at);
  EXPECT_TRUE(r.topic_tags.empty());
  EXPECT_FALSE(r.embedding.has_value());
  EXPECT_FALSE(r.metadata.contains("similarity_score"));

  bool seen = false;
  // Scans the last 100 bus events for the memory_stored one and checks every field it carries.
  for (const auto& e : te_.engine->ext<EventBus>().get_recent_events(100)) {
    if (e.value("type", "") != "memory_stored") continue;
    seen = true;
    EXPECT_EQ(e["tier"], "semantic");
    EXPECT_EQ(e["memory_id"], id);
    EXPECT_EQ(e["user_id"], "local");
    EXPECT_EQ(e["org_id"], "local");
    EXPECT_EQ(e["pattern"], "Prefers uv over pip");
    EXPECT_EQ(e["confidence"], 0.8);
    EXPECT_EQ(e["source_count"], 3);
    EXPECT_TRUE(e["timestamp"].is_string());
  }
  EXPECT_TRUE(seen);
}

TEST_F(SemanticStoreTest, WithoutModelQueryGivesNewestOfTheUserAndUnowned) {
  for (int i = 0; i < 5; ++i) store(pattern("p" + std::to_string(i), "c", i));
  store(pattern("other user", "c", 10, "someone"));
  // Hand-written rows: one with a NULL user at minute 8, and one in org "acme" at minute 9. Both
  // use the plaintext key ref, so no key is needed to read them.
  db().run(
      "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
      "encryption_key_ref, pattern_description, created_at) "
      "VALUES ('nouser', 'local', NULL, x'', 'mvp-plaintext', 'unowned', "
      "'2026-01-01T00:08:00')");
  db().run(
      "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
      "encryption_key_ref, pattern_description, created_at) "
      "VALUES ('otherorg', 'acme', 'local', x'', 'mvp-plaintext', 'acme', "
      "'2026-01-01T00:09:00')");

  // For user "local" with limit 2: the NULL-user row at minute 8 counts as visible to the user and
  // is newest. The minute-10 row of "someone" and the acme row are filtered out, leaving p4
  // second.
  EXPECT_EQ(descriptions(query("q", 2)), (std::vector<std::string>{"unowned", "p4"}));
  EXPECT_EQ(descriptions(query("q", 10)),
            (std::vector<std::string>{"unowned", "p4", "p3", "p2", "p1", "p0"}));
  // With no user filter, the minute-10 row of "someone" and the minute-8 unowned row are the two
  // newest in org "local".
  EXPECT_EQ(descriptions(query("q", 2, std::nullopt)),
            (std::vector<std::string>{"other user", "unowned"}));
  EXPECT_EQ(descriptions(query("q", 10, "local", "acme")), (std::vector<std::string>{"acme"}));
  EXPECT_TRUE(query("q", 0).empty());
  auto unowned = query("q", 1);
  ASSERT_EQ(unowned.size(), 1u);
  // A NULL user reads back as an empty string. A row inserted without a confidence reads back 1.0.
  EXPECT_EQ(unowned[0].user_id, "");
  EXPECT_EQ(unowned[0].confidence_score, 1.0);
}

TEST_F(SemanticStoreModelTest, QueryRanksRecentWindowBySimilarityStably) {
  // Oldest first; the window is the 3 x limit newest.
  store(pattern("postgres pooling", "pgbouncer in front of postgres", 0));  // outside window
  for (int i = 1; i <= 4; ++i) {
    store(pattern("unrelated " + std::to_string(i), "gardening tips", i));
  }
  store(pattern("postgres tuning", "raise shared buffers for postgres", 5));
  store(pattern("postgres pooling", "use pgbouncer for postgres pooling", 6));
  // A row stored before the model existed has no vector: it scores 0 and carries no score.
  db().run(
      "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
      "encryption_key_ref, embedding, pattern_description, created_at) "
      "VALUES ('old', 'local', 'local', x'', 'mvp-plaintext', 'null', 'no vector', "
      "'2026-01-01T00:07:00')");

  // Limit 2 makes a window of 6: the raw row at minute 7, minutes 6 and 5, and the unrelated rows
  // at 4, 3 and 2. The minute-0 "postgres pooling" is left out even though it matches best.
  auto got = query("postgres pooling", 2);  // window: 6 newest rows
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].pattern_description, "postgres pooling");
  EXPECT_EQ(got[0].content, "use pgbouncer for postgres pooling");
  EXPECT_EQ(got[1].pattern_description, "postgres tuning");
  ASSERT_TRUE(got[0].metadata.contains("similarity_score"));
  EXPECT_GT(got[0].metadata["similarity_score"].get<double>(),
            got[1].metadata["similarity_score"].get<double>());
  ASSERT_TRUE(got[0].embedding.has_value());
  // The embedded text is the description and the content joined by one space.
  EXPECT_EQ(*got[0].embedding,
            model_->vector_for("postgres pooling use pgbouncer for postgres pooling"));

  // With nothing similar, ties (all zero) keep recency order; the vector-less row is first.
  auto ties = query("zzz qqq", 3);
  // Limit 3 widens the window to 9, which takes in all 8 rows. Every score is zero, so the three
  // newest come back: minute 7, then 6, then 5.
  EXPECT_EQ(descriptions(ties),
            (std::vector<std::string>{"no vector", "postgres pooling", "postgres tuning"}));
  EXPECT_FALSE(ties[0].metadata.contains("similarity_score"));
  EXPECT_TRUE(ties[1].metadata.contains("similarity_score"));
}

// Only the asked user's patterns come back, highest confidence first, with content decrypted. An
// unknown user gets an empty list.
TEST_F(SemanticStoreTest, UserProfileByConfidence) {
  auto a = pattern("low", "c", 1);
  a.confidence_score = 0.6;
  auto b = pattern("high", "c", 2);
  b.confidence_score = 0.95;
  auto c = pattern("someone else's", "c", 3, "other");
  store(a);
  store(b);
  store(c);
  auto profile = run_sync(te_.io, semantic::get_user_profile(p(), "local"));
  EXPECT_EQ(descriptions(profile), (std::vector<std::string>{"high", "low"}));
  EXPECT_EQ(profile[0].content, "c");
  EXPECT_TRUE(run_sync(te_.io, semantic::get_user_profile(p(), "nobody")).empty());
}

TEST_F(SemanticStoreTest, UnreadableContentDegradesToPlaceholders) {
  const std::string destroyed = store(pattern("destroyed", "gone for good", 1));
  // Three rows that cannot be decrypted normally. A query returns all of them with placeholder or
  // raw content instead of failing.
  EncryptionEngine& enc = get_encryption_engine(p());
  {
    auto st = db().prepare("SELECT encryption_key_ref FROM semantic_memories WHERE id = ?");
    st.bind_all(destroyed);
    ASSERT_TRUE(st.step());
    ASSERT_TRUE(enc.destroy_key(st.text(0)));
  }
  const std::string tampered = store(pattern("tampered", "will be altered", 2));
  // Same length, bytes that neither authenticate nor read as UTF-8.
  db().run("UPDATE semantic_memories SET encrypted_content = ? WHERE id = ?",
           Blob{std::string(12 + 15 + 16, '\xff')}, tampered);
  db().run(
      "INSERT INTO semantic_memories (id, org_id, user_id, encrypted_content, "
      "encryption_key_ref, pattern_description, created_at) "
      "VALUES ('legacy', 'local', 'local', CAST('plain words' AS BLOB), 'mvp-plaintext', "
      "'legacy', '2026-01-01T00:03:00')");

  std::map<std::string, std::string> content;
  for (const auto& m : query("q")) content[m.pattern_description] = m.content;
  EXPECT_EQ(content["destroyed"], "[encrypted: key destroyed]");
  EXPECT_EQ(content["legacy"], "plain words");
  EXPECT_EQ(content["tampered"], "[decrypt failed]");
}

// A duplicate primary key makes the insert throw. The row, the stored data key and the engine's
// cached key ref are all gone afterwards, and no transaction is left open.
TEST_F(SemanticStoreTest, FailedStoreLeavesNoRowAndNoKey) {
  SemanticMemory m = pattern("first", "c", 1);
  store(m);
  const int64_t keys = *db().query_int("SELECT COUNT(*) FROM encryption_keys");
  // The engine's in-memory key refs are counted too, since a failed store must not leave a cached
  // key behind.
  const size_t cached = get_encryption_engine(p()).key_refs().size();
  SemanticMemory dup = pattern("second", "c", 2);
  dup.id = m.id;  // primary key taken
  EXPECT_THROW(store(dup), SqliteError);
  EXPECT_EQ(*db().query_int("SELECT COUNT(*) FROM semantic_memories"), 1);
  EXPECT_EQ(*db().query_int("SELECT COUNT(*) FROM encryption_keys"), keys);
  EXPECT_EQ(get_encryption_engine(p()).key_refs().size(), cached);
  EXPECT_FALSE(db().in_transaction());
}

// The stored form is JSON text. An empty array is a valid empty embedding, distinct from nullopt,
// while "null", empty text, truncated text, non-number elements and objects give nullopt.
TEST(SemanticEmbeddingTextTest, ParsesStoredForms) {
  EXPECT_EQ(rows::decode_embedding("[0.5, -1.25, 3e-05]"), (Embedding{0.5, -1.25, 3e-05}));
  EXPECT_EQ(rows::decode_embedding(" [ 1 ,2 ] "), (Embedding{1.0, 2.0}));
  EXPECT_EQ(rows::decode_embedding("[]"), Embedding{});
  EXPECT_FALSE(rows::decode_embedding("null").has_value());
  EXPECT_FALSE(rows::decode_embedding("").has_value());
  EXPECT_FALSE(rows::decode_embedding("[1.0, oops").has_value());
  EXPECT_FALSE(rows::decode_embedding("[1.0, \"x\"]").has_value());
  EXPECT_FALSE(rows::decode_embedding("{\"a\": 1}").has_value());
  // JSON has no leading plus sign, so the whole value is rejected.
  EXPECT_FALSE(rows::decode_embedding("[+1]").has_value());
  auto nan = rows::decode_embedding("[NaN, 1.0]");  // Python's json reads NaN
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->size(), 2u);
}

}  // namespace
}  // namespace korvane
