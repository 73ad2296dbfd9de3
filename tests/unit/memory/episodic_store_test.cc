/*
 * Exercises the episodic memory store end to end against a real database. Storing encrypts the
 * content, persists a key, links topic rows and session edges, and emits a metrics event. Reading
 * decrypts the content or returns a placeholder, and fills defaults for zero or null columns.
 * Queries merge a recent window with topic hits and reinforce what they return. Each fixture
 * builds a TestEngine on plain recall settings and a fake clock, and can install a FakeEmbedder.
 * Helpers run each asynchronous store call to completion on te_.io and then inspect the rows
 * through raw SQL.
 */
#include "memory/episodic_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/event_bus.h"
#include "memory/embedder.h"
#include "support/fake_clock.h"
#include "support/fake_embedder.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using testing::FakeEmbedder;
using testing::run_sync;
using testing::TestEngine;
using ::testing::UnorderedElementsAre;

// These tests pin the plain recall (recent window and topic hits); the keyword index has
// its own tests.
Settings plain_recall_settings() {
  Settings s = testing::test_settings();
  s.recall_index = false;
  return s;
}

class EpisodicStoreTest : public ::testing::Test {
 protected:
  // te_ receives &clock_, so every timestamp the engine writes comes from the fake clock. With
  // with_model set, ownership of the FakeEmbedder moves to the engine and model_ keeps only a
  // non-owning pointer, which stays usable while te_ lives.
  explicit EpisodicStoreTest(bool with_model = false) : te_(plain_recall_settings(), &clock_) {
    testing::use_fast_key_derivation(*te_.engine);
    if (with_model) {
      auto model = std::make_unique<FakeEmbedder>();
      model_ = model.get();
      te_.engine->set_service<Embedder>(std::move(model));
    }
    // Every helper below goes through this project, so all tests share the default project's
    // database.
    project_ = &te_.default_project();
  }

  Project& p() { return *project_; }
  Db& db() { return p().db(); }

  // A memory created `minute` minutes after a fixed origin (so recency order is explicit).
  EpisodicMemory memory(const std::string& content, int minute, std::vector<std::string> tags = {},
                        const std::string& session = "s1", const std::string& user = "local") {
    EpisodicMemory m(testing::fresh_stamp(), user, "local", content, session);
    m.topic_tags = std::move(tags);
    // The fixed origin makes created_at zoneless, and the first test checks that it is written
    // back the same way.
    m.created_at = *parse_iso("2026-01-01T00:00:00");
    // The cast to int64_t happens before the multiplication. For example, minute 200 gives
    // 12,000,000,000 micros, which would overflow a 32-bit int. Minute 2 lands on 00:02:00, as the
    // cluster test reads back.
    m.created_at.micros += int64_t{minute} * 60'000'000;
    return m;
  }

  // Returns the id the store assigns, which the tests compare with the record's own id.
  std::string store(EpisodicMemory m) {
    return run_sync(te_.io, episodic::store(p(), std::move(m)));
  }
  // The user is always "local", and the defaults (limit 20, floor 0.15) are what most tests rely
  // on. Tests pass a smaller limit to shrink the recent window.
  std::vector<EpisodicMemory> query(const std::string& text, int64_t limit = 20,
                                    double min_relevance = 0.15) {
    return run_sync(te_.io, episodic::query(p(), "local", text, limit, min_relevance));
  }
  std::optional<EpisodicMemory> get(const std::string& id) {
    return run_sync(te_.io, episodic::get(p(), id));
  }

  std::vector<std::string> contents(const std::vector<EpisodicMemory>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.content);
    return out;
  }

  // Each edge comes back as "source>target", sorted, so a test can compare a whole edge set with
  // one matcher.
  std::vector<std::string> edges(const std::string& type) {
    auto st = db().prepare(
        "SELECT source_id || '>' || target_id FROM memory_relationships "
        "WHERE relationship_type = ? ORDER BY 1");
    st.bind_all(type);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  // A query that yields no value gives -1, so it cannot pass as a real count of zero.
  int64_t count(const std::string& sql) { return db().query_int(sql).value_or(-1); }

  void set_column(const std::string& id, const std::string& column, double value) {
    // A column name cannot be bound as a parameter, so it is spliced into the SQL text. The value
    // and the id are bound.
    db().run("UPDATE episodic_memories SET " + column + " = ? WHERE id = ?", value, id);
  }

  // A row written by hand (legacy or damaged payloads).
  void insert_raw(const std::string& id, const std::string& blob, const std::string& key_ref) {
    // Only a few columns are written, with a dummy hash and session. Every other column takes its
    // schema default, which is what the default-decoding tests then read.
    db().run(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
        "content_hash, session_id) VALUES (?, ?, ?, 'h', 'raw')",
        id, Blob{blob}, key_ref);
  }

  // clock_ is declared before te_ so that it is constructed first. te_'s constructor already holds
  // its address.
  testing::FakeClock clock_;
  TestEngine te_;
  Project* project_ = nullptr;
  FakeEmbedder* model_ = nullptr;
};

class EpisodicStoreModelTest : public EpisodicStoreTest {
 protected:
  // Passing true installs the FakeEmbedder, so stores and queries in these tests compute
  // embeddings.
  EpisodicStoreModelTest() : EpisodicStoreTest(true) {}
};

TEST_F(EpisodicStoreTest, StoreWritesEncryptedRowKeyTopicsAndEvent) {
  EpisodicMemory m = memory("use postgres 16", 0, {"postgres", "ünïcode"});
  m.pii_tags = {"EMAIL"};
  m.classification = "personal";
  // The caller's embedding and encrypted_content are both discarded. Without a model, the row's
  // embedding column ends up as the JSON text "null".
  m.embedding = Embedding{1.0};  // replaced by the store's own (none without a model)
  m.encrypted_content = "ignored";
  const std::string id = store(m);
  EXPECT_EQ(id, m.id);

  auto st = db().prepare(
      "SELECT encrypted_content, encryption_key_ref, embedding, content_hash, pii_tags, "
      "topic_tags, classification, created_at, updated_at, last_accessed, is_canary, "
      "source_type, session_id, relevance_score FROM episodic_memories WHERE id = ?");
  st.bind_all(id);
  ASSERT_TRUE(st.step());
  const std::string blob = st.blob(0);
  const std::string key_ref = st.text(1);
  // For the 15-byte content the blob must be 43 bytes: a fixed 28 bytes of overhead plus
  // ciphertext of the plaintext's own length.
  EXPECT_EQ(blob.size(), 12 + std::string("use postgres 16").size() + 16);
  EXPECT_EQ(blob.find("postgres"), std::string::npos);
  EXPECT_THAT(key_ref, ::testing::MatchesRegex("key-memory-[0-9a-f]{12}"));
  EXPECT_EQ(st.text(2), "null");
  EXPECT_EQ(st.text(3), sha256_hex("use postgres 16"));
  EXPECT_EQ(st.text(4), R"(["EMAIL"])");
  // Tags are stored as JSON with non-ASCII characters escaped and ", " between items. They read
  // back as UTF-8 further down.
  EXPECT_EQ(st.text(5), R"(["postgres", "\u00fcn\u00efcode"])");
  EXPECT_EQ(st.text(6), "personal");
  EXPECT_EQ(st.text(7), "2026-01-01T00:00:00");
  // created_at keeps the caller's zoneless value, while updated_at comes from the fake clock with
  // an explicit offset.
  EXPECT_EQ(st.text(8), "2026-01-01T00:00:00+00:00");  // the engine's wall clock
  EXPECT_TRUE(st.is_null(9));
  EXPECT_EQ(st.integer(10), 0);
  EXPECT_EQ(st.text(11), "chat");
  EXPECT_EQ(st.text(12), "s1");
  // A fresh memory starts at relevance 1.0, the value the ranking tests below treat as the
  // default.
  EXPECT_EQ(st.real(13), 1.0);

  // The key is persisted with the row.
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM encryption_keys WHERE key_ref = ? AND "
                           "purpose = 'memory'",
                           key_ref),
            1);
  // One topic row and one link row per tag, so two tags give two of each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topics"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_topics"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_relationships"), 0);  // empty project

  auto events = te_.engine->ext<EventBus>().get_recent_events(10);
  ASSERT_FALSE(events.empty());
  const Json& event = events.back();
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so adding, removing or reordering any event field
  // breaks this comparison.
  for (auto it = event.begin(); it != event.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"type", "tier", "memory_id", "user_id", "session_id", "topic",
                                      "classification", "timestamp", "_timestamp", "_channel"}));
  EXPECT_EQ(event["_channel"], "korvane:metrics");
  EXPECT_EQ(event["type"], "memory_stored");
  EXPECT_EQ(event["tier"], "episodic");
  EXPECT_EQ(event["memory_id"], id);
  EXPECT_EQ(event["session_id"], "s1");
  // With several tags, the event's topic is the first one.
  EXPECT_EQ(event["topic"], "postgres");
  EXPECT_EQ(event["classification"], "personal");

  auto back = get(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content, "use postgres 16");
  EXPECT_EQ(back->topic_tags, (std::vector<std::string>{"postgres", "ünïcode"}));
  EXPECT_EQ(back->pii_tags, (std::vector<std::string>{"EMAIL"}));
  EXPECT_FALSE(back->embedding.has_value());
  EXPECT_FALSE(back->encrypted_content.has_value());
  EXPECT_FALSE(back->created_at.has_zone);
  EXPECT_FALSE(get("missing").has_value());
}

// a and b share session "current", and c and d share "other". Because c>d is expected although d
// belongs to another user, FOLLOWED_BY follows the session alone, while topic neighbours also
// require the same user.
TEST_F(EpisodicStoreTest, SessionEdgeAndTopicNeighbours) {
  const std::string a = store(memory("first", 0, {"postgres"}, "current"));
  const std::string b = store(memory("second", 1, {"react"}, "current"));
  const std::string c = store(memory("third", 2, {"postgres", "react"}, "other"));
  const std::string d = store(memory("elsewhere", 3, {"postgres"}, "other", "someone"));

  EXPECT_THAT(edges("FOLLOWED_BY"), UnorderedElementsAre(a + ">" + b, c + ">" + d));
  EXPECT_TRUE(edges("RELATED_TO").empty());
  // A FOLLOWED_BY edge is also the pair's SAME_SESSION link, and memories sharing a tag are
  // topic neighbours, read from the topic rows: neither is stored as a row.
  EXPECT_TRUE(edges("SAME_SESSION").empty());
  EXPECT_TRUE(edges("SAME_TOPIC").empty());
  // Same user only, in both directions.
  EXPECT_THAT(episodic::topic_neighbours(db(), c), UnorderedElementsAre(a, b));
  EXPECT_THAT(episodic::topic_neighbours(db(), a), UnorderedElementsAre(c));
  EXPECT_TRUE(episodic::topic_neighbours(db(), d).empty());
  auto related = run_sync(te_.io, episodic::get_related(p(), a));
  EXPECT_THAT(contents(related), UnorderedElementsAre("third", "second"));  // b through c
}

// Each episode gets its own session, so no FOLLOWED_BY edges form and only topic links matter
// here.
TEST_F(EpisodicStoreTest, TopicNeighboursAreTheNearestEpisodesOfEachTopic) {
  // 60 episodes share "busy"; the three oldest also carry "quiet", so they are neighbours
  // of a later episode through it although they are far outside the busy window. A decayed
  // episode still counts; another user's does not.
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> tags = {"busy"};
    if (i < 3) tags.push_back("quiet");
    ids.push_back(store(memory("b" + std::to_string(i), i, tags, "s" + std::to_string(i))));
  }
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", ids[59]);
  db().run("UPDATE episodic_memories SET user_id = 'someone' WHERE id = ?", ids[58]);
  // fresh is at minute 200, after every busy episode, so in both topics it only looks backwards.
  const std::string fresh = store(memory("new", 200, {"busy", "quiet"}, "alone"));

  // The 50 before it in "busy": 59 and 57 down to 9; then 0 to 2 through "quiet".
  std::vector<std::string> expected = {ids[59], ids[0], ids[1], ids[2]};
  // ids[59] (decayed) plus 57 down to 9 makes 50. ids[58] is skipped as another user's episode,
  // which is why the window reaches down to 9 rather than 10.
  for (int i = 9; i <= 57; ++i) expected.push_back(ids[i]);
  EXPECT_THAT(episodic::topic_neighbours(db(), fresh),
              ::testing::UnorderedElementsAreArray(expected));
  // The other way: the 50 after the first episode in "busy", and "quiet"'s later ones.
  expected = {fresh};
  // From ids[0], the 50 later busy episodes are 1 to 50. Through "quiet", 1 and 2 are already
  // included and fresh adds one more.
  for (int i = 1; i <= 50; ++i) expected.push_back(ids[i]);
  EXPECT_THAT(episodic::topic_neighbours(db(), ids[0]),
              ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_relationships WHERE relationship_type = "
                  "'SAME_TOPIC'"),
            0);
  // Topic clusters still count every episode of the topic.
  auto clusters = run_sync(te_.io, episodic::find_topic_clusters(p(), "local"));
  ASSERT_FALSE(clusters.empty());
  EXPECT_EQ(clusters[0].topic, "busy");
  // The 60 busy episodes plus fresh make 61. Dropping the decayed one (59) and the other user's
  // one (58) leaves 59, so clusters skip decayed episodes while neighbour lookups keep them.
  EXPECT_EQ(clusters[0].count, 59);
}

TEST_F(EpisodicStoreTest, ContentPlaceholders) {
  auto& enc = get_encryption_engine(p());
  const std::string destroyed = store(memory("secret", 0));
  std::string key_ref;
  {
    auto st = db().prepare("SELECT encryption_key_ref FROM episodic_memories WHERE id = ?");
    st.bind_all(destroyed);
    ASSERT_TRUE(st.step());
    key_ref = st.text(0);
  }
  // Destroying the key leaves the row untouched, and reading it must still succeed, only with a
  // placeholder.
  ASSERT_TRUE(enc.destroy_key(key_ref));

  const std::string live_key = enc.generate_key("memory");
  struct Case {
    const char* id;
    std::string blob;
    std::string key_ref;
    std::string expected;
  };
  // Legacy "mvp-plaintext" or an empty key ref returns the bytes as text, and non-UTF-8 legacy
  // bytes give an empty string. An unknown key ref reads the same as a destroyed key. Under a live
  // key, bad ciphertext gives "[decrypt failed]". The 36-byte case is longer than the 28-byte
  // overhead the first test measures, so it is not rejected merely for being short.
  const Case cases[] = {
      {"legacy", "plain text é", "mvp-plaintext", "plain text é"},
      {"empty ref", "also plain", "", "also plain"},
      {"legacy not utf8", std::string("\xff\xfe", 2), "mvp-plaintext", ""},
      {"unknown key", "whatever", "key-memory-000000000000", "[encrypted: key destroyed]"},
      {"fails, text", "readable but not ciphertext", live_key, "[decrypt failed]"},
      {"fails, bytes", std::string("\xff\x00\x01\x02 garbage bytes beyond 28 chars!!", 36),
       live_key, "[decrypt failed]"},
  };
  for (const auto& c : cases) insert_raw(c.id, c.blob, c.key_ref);

  auto read = get(destroyed);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->content, "[encrypted: key destroyed]");
  for (const auto& c : cases) {
    auto m = get(c.id);
    ASSERT_TRUE(m.has_value()) << c.id;
    EXPECT_EQ(m->content, c.expected) << c.id;
  }
  // A missing optional input yields the empty string, not one of the placeholders.
  EXPECT_EQ(episodic::decrypt_content(enc, std::nullopt, std::string("x")), "");
}

TEST_F(EpisodicStoreTest, StoredZerosAndNullsReadAsDefaults) {
  insert_raw("r", "x", "mvp-plaintext");
  // Each column is set to zero, NULL or an empty string to pin its fallback. created_at ends in
  // "Z" so that the zone parse is exercised.
  db().run(
      "UPDATE episodic_memories SET relevance_score = 0.0, confidence_score = NULL, "
      "decay_rate = 0, stability = NULL, access_count = NULL, classification = '', "
      "source_type = NULL, pii_tags = NULL, topic_tags = '', embedding = '', session_id = NULL, "
      "created_at = '2025-01-02T03:04:05.678Z', last_accessed = '2025-01-03T00:00:00+00:00' "
      "WHERE id = 'r'");
  auto m = get("r");
  ASSERT_TRUE(m.has_value());
  // A stored relevance of exactly 0.0 reads as 1.0, so zero is treated like a missing value here.
  EXPECT_EQ(m->relevance_score, 1.0);
  EXPECT_EQ(m->confidence_score, 1.0);
  EXPECT_EQ(m->decay_rate, 0.1);
  EXPECT_EQ(m->stability, 1.0);
  EXPECT_EQ(m->access_count, 0);
  EXPECT_EQ(m->classification, "general");
  EXPECT_EQ(m->source_type, "chat");
  EXPECT_TRUE(m->pii_tags.empty());
  EXPECT_TRUE(m->topic_tags.empty());
  EXPECT_FALSE(m->embedding.has_value());
  EXPECT_EQ(m->session_id, "");
  EXPECT_TRUE(m->created_at.has_zone);
  // The "Z" suffix reads as UTC, and formatting always writes six fractional digits and "+00:00".
  EXPECT_EQ(iso_format(m->created_at), "2025-01-02T03:04:05.678000+00:00");
  ASSERT_TRUE(m->last_accessed.has_value());
  EXPECT_TRUE(m->metadata.empty());
}

// Without a model, every candidate scores 0.5 x relevance. The setup is: old_pg, faded and recent
// 3 at 1.0; recent 2 at 0.95; recent 0 at 0.9; recent 1 at 0.5; weak at 0.1; decayed excluded
// everywhere.
TEST_F(EpisodicStoreTest, QueryWithoutModelRanksRecentByRelevanceAndAddsTopicHits) {
  const std::string old_pg = store(memory("old postgres note", 0, {"postgres"}));
  const std::string faded = store(memory("faded db note", 1, {"db"}));
  const std::string weak = store(memory("weak postgres note", 2, {"postgres"}));
  set_column(weak, "relevance_score", 0.1);
  const std::string decayed = store(memory("decayed postgres", 3, {"postgres"}));
  // Decay is set directly, which is enough to drop the row from every query below.
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", decayed);
  std::vector<std::string> recent;
  for (int i = 0; i < 4; ++i)
    recent.push_back(store(memory("recent " + std::to_string(i), 10 + i)));
  set_column(recent[0], "relevance_score", 0.9);
  set_column(recent[1], "relevance_score", 0.5);
  set_column(recent[2], "relevance_score", 0.95);

  // limit 2: the window is the 4 newest; ordered by relevance, recency breaking ties.
  EXPECT_THAT(contents(query("nothing matches", 2)), ElementsAre("recent 3", "recent 2"));
  // The topic hit comes back from outside the window (the 4 newest) and, at 0.5 x 1.0,
  // ties with the newest and keeps its merge place after it.
  EXPECT_THAT(contents(query("which postgres version", 2)),
              ElementsAre("recent 3", "old postgres note"));
  // Without a relevance floor for topic hits, the weak memory is reachable only that way.
  EXPECT_THAT(contents(query("nothing matches", 10)),
              ::testing::Not(::testing::Contains("weak postgres note")));
  // With limit 10 the window covers every live row. The 1.0 ties keep newest first (recent 3,
  // faded, old). weak, below the 0.15 floor, arrives only as a topic hit, with a score of 0.05,
  // and comes last. Tag matching ignores case.
  auto hits = query("POSTGRES", 10);
  EXPECT_THAT(contents(hits),
              ElementsAre("recent 3", "faded db note", "old postgres note", "recent 2", "recent 0",
                          "recent 1", "weak postgres note"));
  // Without a model no similarity is computed, so the metadata key is absent rather than zero.
  for (const auto& m : hits) EXPECT_FALSE(m.metadata.contains("similarity_score"));
  // Two-character words and words with punctuation match no topic ("db" would tie first).
  EXPECT_THAT(contents(query("db Postgres,", 2)), ElementsAre("recent 3", "recent 2"));
  (void)faded;
  (void)old_pg;
}

// The ten recent rows score 0.5 x 0.2 = 0.1 each, so every topic hit at 0.5 beats the whole
// window. The expected order is therefore the topic hits' own newest-first order.
TEST_F(EpisodicStoreTest, TopicHitsAreTheNewestLiveMatchesForRareAndCommonTopics) {
  // 35 of 45 rows carry "common" (past the point where walking the newest rows is the
  // cheaper plan), 5 carry "rare" (looked up through the topic index); both must give the
  // newest live matches.
  std::vector<std::string> common;
  for (int i = 0; i < 35; ++i) {
    std::vector<std::string> tags = {"common"};
    if (i < 5) tags.push_back("rare");
    common.push_back(store(memory("m" + std::to_string(i), i, tags)));
  }
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", common[34]);
  db().run("UPDATE episodic_memories SET user_id = 'someone' WHERE id = ?", common[33]);
  for (int i = 0; i < 10; ++i) {
    const std::string id = store(memory("recent" + std::to_string(i), 100 + i));
    set_column(id, "relevance_score", 0.2);
  }
  // m34 is decayed and m33 belongs to someone else, so the five newest live "common" rows start at
  // m32.
  EXPECT_THAT(contents(query("common", 5)), ElementsAre("m32", "m31", "m30", "m29", "m28"));
  EXPECT_THAT(contents(query("rare", 3)), ElementsAre("m4", "m3", "m2"));
  // Matching is case-insensitive and merges both topics. The union's three newest live rows all
  // come from "common".
  EXPECT_THAT(contents(query("Rare COMMON", 3)), ElementsAre("m32", "m31", "m30"));
}

// One query has 40,001 distinct words and the other repeats one word 40,000 times. Either way, the
// single memory tagged "certificates" must still be found.
TEST_F(EpisodicStoreTest, HugeQueriesStillFindTopicHits) {
  store(memory("rotate the signing certificate", 0, {"certificates"}));
  std::string many_distinct = "certificates";
  for (int i = 0; i < 40000; ++i) many_distinct += " word" + std::to_string(i);
  std::string one_repeated;
  for (int i = 0; i < 40000; ++i) one_repeated += "certificates ";
  for (const std::string* q : {&many_distinct, &one_repeated}) {
    EXPECT_THAT(contents(query(*q, 5, 0.15)), ElementsAre("rotate the signing certificate"));
  }
}

TEST_F(EpisodicStoreTest, QueryReinforcesReturnedMemories) {
  const std::string a = store(memory("alpha", 0));
  const std::string b = store(memory("beta", 1));
  set_column(b, "stability", 2.95);
  set_column(b, "relevance_score", 0.5);
  // Advancing one hour moves the clock to 01:00:00, which the reinforced timestamps below must
  // show.
  clock_.advance(3600);

  // With limit 1, a scores 0.5 x 1.0 = 0.5 and b scores 0.5 x 0.5 = 0.25.
  auto got = query("anything", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, a);            // relevance 1.0 beats 0.5
  EXPECT_EQ(got[0].access_count, 0);  // values from before the update
  EXPECT_FALSE(got[0].last_accessed.has_value());

  auto row = [&](const std::string& id) {
    auto st = db().prepare(
        "SELECT access_count, stability, last_accessed, updated_at FROM episodic_memories "
        "WHERE id = ?");
    st.bind_all(id);
    st.step();
    return std::make_tuple(st.integer(0), st.real(1), st.text_opt(2), st.text(3));
  };
  auto [count_a, stab_a, last_a, upd_a] = row(a);
  EXPECT_EQ(count_a, 1);
  // Each access raises stability by 0.1, so 1.0 becomes 1.1.
  EXPECT_DOUBLE_EQ(stab_a, 1.1);
  EXPECT_EQ(last_a, "2026-01-01T01:00:00+00:00");
  EXPECT_EQ(upd_a, "2026-01-01T01:00:00+00:00");
  // Only returned memories are reinforced, so b, cut by the limit, still shows zero accesses.
  EXPECT_EQ(std::get<0>(row(b)), 0);

  query("anything", 2);
  episodic::update_access(p(), b);
  auto [count_b, stab_b, last_b, upd_b] = row(b);
  EXPECT_EQ(count_b, 2);
  // b starts at 2.95 and is accessed twice, once by the query and once directly, yet ends at
  // exactly 3.0. Stability is held at 3.0 rather than reaching 3.15.
  EXPECT_EQ(stab_b, 3.0);
  // An unknown id neither throws nor changes any row.
  episodic::update_access(p(), "missing");  // nothing to do, no error

  auto events = te_.engine->ext<EventBus>().get_recent_events(50);
  int queried = 0;
  for (const auto& e : events) {
    if (e.value("type", "") == "memory_queried") {
      ++queried;
      EXPECT_EQ(e["query"], "anything");
    }
  }
  // One memory_queried event per query call. update_access adds none, so the two queries give
  // exactly 2.
  EXPECT_EQ(queried, 2);
}

TEST_F(EpisodicStoreTest, LimitOfZeroOrLessReturnsNothing) {
  const std::string a = store(memory("alpha", 0, {"alpha"}));
  // Zero and negative limits both return nothing, for both query and get_user_memories.
  for (int64_t limit : {0, -1, -20}) {
    EXPECT_TRUE(query("alpha", limit).empty()) << limit;
    EXPECT_TRUE(
        run_sync(te_.io, episodic::get_user_memories(p(), "local", "episodic", limit)).empty())
        << limit;
  }
  // An empty result reinforces nothing, so the access count stays at zero until the limit-20
  // query.
  EXPECT_EQ(db().query_int("SELECT access_count FROM episodic_memories WHERE id = ?", a), 0);
  EXPECT_TRUE(query("alpha", 20).size() == 1);
}

TEST_F(EpisodicStoreTest, QueryForUnknownUserIsEmpty) {
  store(memory("alpha", 0, {"alpha"}));
  EXPECT_TRUE(run_sync(te_.io, episodic::query(p(), "nobody", "alpha")).empty());
}

TEST_F(EpisodicStoreTest, FailedStoreLeavesNoRowAndNoKey) {
  store(memory("before", 0));
  auto& enc = get_encryption_engine(p());
  const int64_t keys_cached = enc.get_stats()["total_keys"].get<int64_t>();
  // The trigger aborts the first insert into memory_topics. That happens inside the store's
  // transaction, after the memory row and its key have already been written.
  db().exec(
      "CREATE TRIGGER fail_topics BEFORE INSERT ON memory_topics "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  EpisodicMemory m = memory("doomed", 1, {"t"});
  EXPECT_THROW(store(m), SqliteError);
  // The failure must roll everything back: no open transaction, only the earlier memory and its
  // key, and no topic row, even though topics are written before the link rows.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodic_memories"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topics"), 0);
  // The engine's in-memory key count also returns to its earlier value, so the key generated for
  // the failed store is not kept.
  EXPECT_EQ(enc.get_stats()["total_keys"].get<int64_t>(), keys_cached);

  db().exec("DROP TRIGGER fail_topics");
  // Storing the same record, with the same id, afterwards succeeds, so nothing from the failed
  // attempt remains.
  EXPECT_EQ(store(m), m.id);  // the same record stores fine afterwards
}

TEST_F(EpisodicStoreTest, GetRelatedWalksSimilarityEdgesAndTopicNeighbours) {
  // m0 and m1 share t0 (as does the decayed m5, walked through but never answered); m2 is
  // similar to m1; m3 shares t1 with m2; m4 only follows m0 in its session.
  const std::vector<std::vector<std::string>> tags = {{"t0"}, {"t0"}, {"t1"}, {"t1"}, {}, {"t0"}};
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(store(memory("m" + std::to_string(i), i, tags[i], "s" + std::to_string(i))));
  auto edge = [&](int from, int to, const char* type) {
    db().run(
        "INSERT INTO memory_relationships (id, source_id, target_id, relationship_type) "
        "VALUES (?, ?, ?, ?)",
        uuid4(), ids[from], ids[to], type);
  };
  // Every memory has its own session, so the only links are the shared tags and these hand-written
  // edges.
  edge(2, 1, "RELATED_TO");   // reached backwards from 1
  edge(0, 4, "FOLLOWED_BY");  // not walked
  edge(1, 0, "RELATED_TO");   // back to the start: never answered
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", ids[5]);

  auto related = [&](int64_t depth) {
    auto ms = run_sync(te_.io, episodic::get_related(p(), ids[0], depth));
    return contents(ms);
  };
  auto check = [&] {
    // Depth 1 from m0 gives m1, through both t0 and the backward RELATED_TO edge. m4 never appears
    // because FOLLOWED_BY edges are not walked.
    EXPECT_THAT(related(1), UnorderedElementsAre("m1"));
    // Depth 2 adds m2 through the 2>1 edge.
    EXPECT_THAT(related(2), UnorderedElementsAre("m1", "m2"));
    // Depth 3 adds m3 through t1. m0 itself is never returned, despite the 1>0 edge pointing back
    // at it.
    EXPECT_THAT(related(3), UnorderedElementsAre("m1", "m2", "m3"));
    EXPECT_TRUE(run_sync(te_.io, episodic::get_related(p(), "unknown")).empty());
  };
  check();
  // SAME_TOPIC rows an older version stored between the same memories change nothing.
  edge(1, 0, "SAME_TOPIC");
  edge(5, 0, "SAME_TOPIC");
  edge(5, 1, "SAME_TOPIC");
  edge(3, 2, "SAME_TOPIC");
  // The legacy SAME_TOPIC rows (1>0, 5>0, 5>1, 3>2) must leave every depth's answer unchanged, so
  // such stored rows are ignored.
  check();
}

TEST_F(EpisodicStoreTest, TopicClustersNeedThreeLiveMemories) {
  const std::string a = store(memory("pg one", 0, {"postgres"}));
  const std::string b = store(memory("pg two", 1, {"postgres", "react"}));
  const std::string c = store(memory("pg three", 2, {"postgres", "react"}));
  const std::string d = store(memory("react decayed", 3, {"react"}));
  store(memory("other user", 4, {"react"}, "s1", "someone"));
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", d);

  // For "local", "postgres" has three live memories. "react" has only two: d is decayed and the
  // fifth memory belongs to someone else. A topic needs three live memories to form a cluster.
  auto clusters = run_sync(te_.io, episodic::find_topic_clusters(p(), "local"));
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].topic, "postgres");
  EXPECT_EQ(clusters[0].count, 3);
  ASSERT_EQ(clusters[0].memories.size(), 3u);
  // Cluster members are ordered newest first, and created_at is the zoneless text form of minute
  // 2.
  EXPECT_EQ(clusters[0].memories[0].id, c);
  EXPECT_EQ(clusters[0].memories[0].content, "pg three");
  EXPECT_EQ(clusters[0].memories[0].created_at, "2026-01-01T00:02:00");
  EXPECT_EQ(clusters[0].memories[2].id, a);
  // The serialized form starts with topic, then count, then memories, separated by ", " and ": ".
  EXPECT_EQ(py_dumps(clusters[0].to_json()).substr(0, 41),
            R"({"topic": "postgres", "count": 3, "memori)");
  (void)b;
}

// The relevances are a 0.9, b 1.0, c 1.0 and d 0.1. By default d falls below the floor. The two
// ties at 1.0 go newest first (c before b), then a.
TEST_F(EpisodicStoreTest, UserMemoriesByRelevanceThenRecency) {
  const std::string a = store(memory("a", 0));
  const std::string b = store(memory("b", 1));
  const std::string c = store(memory("c", 2));
  const std::string d = store(memory("d", 3));
  set_column(a, "relevance_score", 0.9);
  set_column(d, "relevance_score", 0.1);
  auto got = run_sync(te_.io, episodic::get_user_memories(p(), "local"));
  EXPECT_THAT(contents(got), ElementsAre("c", "b", "a"));
  // With limit 2 and a floor of 0.0, the list is cut to c and b.
  got = run_sync(te_.io, episodic::get_user_memories(p(), "local", "episodic", 2, 0.0));
  EXPECT_THAT(contents(got), ElementsAre("c", "b"));
  // Listing a user's memories never reinforces them, so the total access count stays at zero.
  EXPECT_EQ(db().query_int("SELECT SUM(access_count) FROM episodic_memories"), 0);
}

TEST_F(EpisodicStoreModelTest, StoreWritesEmbeddingAndSimilarityEdges) {
  Embedding e1(EMBEDDING_DIM, 0.0), e2(EMBEDDING_DIM, 0.0), e3(EMBEDDING_DIM, 0.0);
  e1[0] = 1.0;
  e2[0] = 0.8;
  // e1 and e2 have a cosine of 0.8, e2 and e3 have 0.6, and e1 and e3 have 0. Only the 0.8 pair
  // becomes an edge, so the threshold lies above 0.6 and at or below 0.8.
  e2[1] = 0.6;  // cos(e1, e2) = 0.8
  e3[1] = 1.0;  // cos(e1, e3) = 0, cos(e2, e3) = 0.6
  model_->fixed = {{"one", e1}, {"two", e2}, {"three", e3}};
  const std::string a = store(memory("one", 0));
  const std::string b = store(memory("two", 1));
  const std::string c = store(memory("three", 2));

  EXPECT_EQ(*db().query_int("SELECT COUNT(*) FROM memory_relationships WHERE "
                            "relationship_type = 'RELATED_TO'"),
            1);
  auto st = db().prepare(
      "SELECT source_id, target_id, strength FROM memory_relationships "
      "WHERE relationship_type = 'RELATED_TO'");
  ASSERT_TRUE(st.step());
  // The edge runs from the newer memory (b) to the older one it resembles (a), with the cosine as
  // its strength.
  EXPECT_EQ(st.text(0), b);
  EXPECT_EQ(st.text(1), a);
  EXPECT_DOUBLE_EQ(st.real(2), 0.8);
  (void)c;

  auto text = [&](const std::string& id) {
    auto s = db().prepare("SELECT embedding FROM episodic_memories WHERE id = ?");
    s.bind_all(id);
    s.step();
    return s.text(0);
  };
  // The embedding is stored as JSON text with every number written as a float, such as "1.0".
  EXPECT_EQ(text(a).substr(0, 15), "[1.0, 0.0, 0.0,");
  auto back = get(b);
  ASSERT_TRUE(back && back->embedding);
  // Reading the memory back parses the text into a vector equal to the one the model returned.
  EXPECT_EQ(*back->embedding, e2);
}

// query()'s ranking: (similarity or 0.5) x relevance without text scores; with them,
// decay damped to a fifth and the text score (half of it beside a similarity when the
// query has an embedding) over a small floor. Ties keep the gathered order.
TEST(EpisodicRankTest, OrdersCandidatesByTheirScores) {
  using In = episodic::RankInput;
  // In each input the first value is relevance, the second an optional similarity and the third a
  // text score.
  const episodic::RankOptions plain{};
  // The text cases show the formula. Relevance is damped as 1 - (1 - r) / 5, so r = 0 gives 0.8.
  // The floor is 0.05, so a text score of 0.5 becomes 0.55. With query_has_vector, similarity and
  // text score each count at half, and a candidate without a similarity uses its text score alone.
  const episodic::RankOptions text{.by_text = true};
  const episodic::RankOptions text_and_meaning{.by_text = true, .query_has_vector = true};
  struct Case {
    const char* name;
    std::vector<In> candidates;
    episodic::RankOptions options;
    size_t limit;
    std::vector<size_t> expected;
  } cases[] = {
      // 0.45, 0.4, 0.5
      {"plain", {{0.9, {}, 0}, {1.0, 0.4, 0}, {0.5, 1.0, 0}}, plain, 10, {2, 0, 1}},
      {"plain, cut to the limit", {{0.9, {}, 0}, {1.0, 0.4, 0}, {0.5, 1.0, 0}}, plain, 1, {2}},
      {"plain ignores text scores", {{0.5, {}, 1.0}, {0.6, {}, 0}}, plain, 10, {1, 0}},
      {"ties keep their order",
       {{0.7, 0.3, 0}, {0.7, 0.3, 0}, {0.7, 0.3, 0}},
       plain,
       10,
       {0, 1, 2}},
      // 1.0 x 0.55, 0.8 x 0.65 = 0.52, 0.05, and a similarity the query cannot have
      {"text",
       {{1.0, {}, 0.5}, {0.0, {}, 0.6}, {1.0, {}, 0}, {1.0, 0.99, 0}},
       text,
       10,
       {0, 1, 2, 3}},
      // 0.55, 0.5, 0.57 (no similarity: the text score alone)
      {"text and meaning",
       {{1.0, 0.0, 1.0}, {1.0, 0.9, 0}, {1.0, {}, 0.52}},
       text_and_meaning,
       10,
       {2, 0, 1}},
      {"nothing", {}, text, 10, {}},
  };
  // rank_candidates returns indexes into the candidate list, best first, cut to the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(episodic::rank_candidates(c.candidates, c.options, c.limit), c.expected) << c.name;
  }
}

// Every score is similarity x relevance. pg2 can score at most 0.2 because its relevance is 0.2,
// while the legacy row without an embedding scores 0.5.
TEST_F(EpisodicStoreModelTest, QueryRanksBySimilarityTimesRelevance) {
  const std::string pg = store(memory("postgres index tuning advice", 0));
  const std::string react = store(memory("react component state hooks", 1));
  const std::string pg2 = store(memory("postgres vacuum settings", 2));
  set_column(pg2, "relevance_score", 0.2);
  // A legacy row without an embedding scores 0.5 x relevance.
  const std::string plain = "legacy";
  insert_raw(plain, "legacy note", "mvp-plaintext");
  // The legacy row's embedding is cleared and it is given a zoneless created_at. It must still be
  // ranked as a candidate.
  db().run(
      "UPDATE episodic_memories SET embedding = NULL, created_at = '2026-01-01T00:30:00' "
      "WHERE id = 'legacy'");

  auto got = query("postgres tuning", 10);
  // All four rows pass the 0.15 relevance floor, so all of them come back, including react with
  // zero similarity.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, pg);
  EXPECT_EQ(got[1].id, plain);
  EXPECT_FALSE(got[1].metadata.contains("similarity_score"));
  const double sim_pg = got[0].metadata["similarity_score"].get<double>();
  EXPECT_DOUBLE_EQ(sim_pg, cosine_similarity(model_->vector_for("postgres index tuning advice"),
                                             model_->vector_for("postgres tuning")));
  EXPECT_GT(sim_pg, 0.5);
  for (const auto& m : got) {
    if (m.id == react) {
      // A row that has an embedding always reports its similarity, even when it is 0.0. Only a row
      // without an embedding omits the key.
      EXPECT_EQ(m.metadata["similarity_score"].get<double>(), 0.0);
    }
  }
}

// A memory close in meaning to the question but sharing no word with it, older than the
// recent window: recall finds it over the whole history, and not a memory of another user.
TEST_F(EpisodicStoreModelTest, RecallFindsMeaningOnlyMatchesOlderThanTheWindow) {
  // axis builds a vector along dimension at, with a small lean on the next dimension, so at + 1
  // must be below EMBEDDING_DIM. The fact and the question both sit almost entirely on dimension
  // 0, so their cosine is close to 1.
  auto axis = [](size_t at, double lean) {
    Embedding v(EMBEDDING_DIM, 0.0);
    v[at] = 1.0;
    v[at + 1] = lean;
    return v;
  };
  const std::string fact = "we picked PostgreSQL fifteen for billing";
  const std::string question = "which relational engine stores our data?";
  model_->fixed[fact] = axis(0, 0.1);
  model_->fixed[question] = axis(0, 0.2);
  model_->fixed["other user's engine note"] = axis(0, 0.1);
  const std::string id = store(memory(fact, 0));
  store(memory("other user's engine note", 1, {}, "s1", "someone-else"));
  // Twelve newer unrelated memories push the fact, stored at minute 0, out of any recent window
  // that a limit of 3 implies.
  for (int i = 0; i < 12; ++i) {
    store(memory("sprint " + std::to_string(i) + " retro notes about flaky ui tests", 2 + i));
  }
  auto recall = [&](int64_t limit) {
    return run_sync(te_.io, episodic::recall_query(p(), "local", question, limit));
  };
  const auto got = recall(3);
  ASSERT_FALSE(got.empty());
  // The other user's note has exactly the fact's vector, yet every answer must belong to "local".
  EXPECT_EQ(got[0].memory.id, id);
  for (const auto& m : got) EXPECT_EQ(m.memory.user_id, "local");

  // Forgotten meanwhile: the vector still held is not answered.
  db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", id);
  // Once the fact is marked decayed it must not be returned, even though its embedding is still
  // stored.
  for (const auto& m : recall(3)) EXPECT_NE(m.memory.id, id);
}

}  // namespace
}  // namespace korvane
