/*
 * Checks that memory rows round-trip through the database. An episodic memory with every field set
 * is stored with encrypted content, fetched through the shared column list and decrypted back to
 * an equal object. A semantic row does the same with plaintext content, and a metrics row is
 * replaced in place and read back as its pattern description. `exact_content` is run over a table
 * of blob and key-ref pairs, each of which either yields text or fills in a refusal reason. A
 * separate codec test pins the stored text forms of embeddings and text lists.
 */
#include "memory/memory_rows.h"

#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

class MemoryRowsTest : public ::testing::Test {
 protected:
  // Done in the constructor so it applies before any test creates or uses a key.
  MemoryRowsTest() { testing::use_fast_key_derivation(*te_.engine); }
  Db& db() { return te_.default_project().db(); }
  // Waits for the engine on every call, so each caller gets an engine that is ready before it
  // encrypts or creates keys.
  EncryptionEngine& encryption() {
    auto& e = get_encryption_engine(te_.default_project());
    e.ensure_ready_blocking();
    return e;
  }
  testing::TestEngine te_;
};

TEST_F(MemoryRowsTest, EpisodicRowReadsBackWhatWasInserted) {
  EpisodicMemory m(testing::fresh_stamp(), "u1", "o1", "the content", "s1");
  // The tiny value checks exponent formatting; the stored text is asserted as "[0.1, -0.25,
  // 1e-05]" below.
  m.embedding = Embedding{0.1, -0.25, 1e-05};
  m.pii_tags = {"email"};
  m.topic_tags = {"rust", "caf\u00e9"};
  m.classification = "decision";
  m.confidence_score = 0.7;
  m.relevance_score = 0.4;
  m.access_count = 3;
  m.decay_rate = 0.2;
  m.stability = 1.5;
  m.is_canary = true;
  m.source_type = "tool";
  // Microseconds are set so the equality check proves they survive storage.
  m.created_at = *parse_iso("2026-02-03T04:05:06.789012");
  auto key = encryption().create_persisted_key("memory");
  const std::string blob = encryption().encrypt(m.content, key.ref());
  // The ciphertext and the key ref are written together; the row only stays readable while that
  // key exists.
  rows::insert_episodic(db(), m, blob, key.ref(), "hash", "2026-02-03T04:05:07+00:00");
  // Called only after the row that refers to the key has been written.
  key.keep();

  // The SELECT uses the same column list that `fetch_episodic` reads by position, so the two
  // cannot drift apart.
  auto st = db().prepare(std::string("SELECT ") + rows::EPISODIC_COLUMNS +
                         " FROM episodic_memories WHERE id = ?");
  st.bind_all(m.id);
  auto found = rows::fetch_episodic(st);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key_ref, key.ref());
  // Decrypts with the engine, so equality with `m` also covers the plaintext content.
  EpisodicMemory back = rows::open_content(encryption(), std::move(found[0]));
  EXPECT_EQ(back, m);
  // Matches the raw column text, pinning the stored encodings rather than only their decoded
  // values.
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM episodic_memories WHERE embedding = ? AND "
                           "topic_tags = ?",
                           "[0.1, -0.25, 1e-05]", "[\"rust\", \"caf\\u00e9\"]"),
            1);
}

TEST_F(MemoryRowsTest, SemanticRowAndMetricsRow) {
  SemanticMemory m(testing::fresh_stamp(), "u1", "o1", "pattern body");
  m.pattern_description = "prefers tabs";
  m.confidence_score = 0.8;
  m.source_episodic_count = 2;
  m.source_episodic_ids = {"a", "b"};
  m.pii_verified_clean = true;
  m.created_at = *parse_iso("2026-02-03T04:05:06");
  rows::insert_semantic(db(), m, "pattern body", rows::PLAINTEXT_KEY_REF, "now");
  auto st = db().prepare(std::string("SELECT ") + rows::SEMANTIC_COLUMNS +
                         " FROM semantic_memories WHERE id = ?");
  st.bind_all(m.id);
  auto found = rows::fetch_semantic(st);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(rows::open_content(encryption(), std::move(found[0])), m);

  // With no row under this id, the outer optional is empty.
  EXPECT_FALSE(rows::read_pattern_description(db(), "metrics").has_value());
  rows::replace_metrics_row(db(), "metrics", "system", "key-none", "{\"a\": 1}", "t1");
  // The second call overwrites the first row under the same id, so only the last document and its
  // "t2" timestamp remain.
  rows::replace_metrics_row(db(), "metrics", "system", "key-none", "{\"a\": 2}", "t2");
  auto doc = rows::read_pattern_description(db(), "metrics");
  ASSERT_TRUE(doc.has_value());
  // The result nests two optionals: the outer one says the row exists, the inner one holds the
  // description.
  EXPECT_EQ(*doc, std::optional<std::string>("{\"a\": 2}"));
  // The metrics row has no embedding at all (SQL NULL), unlike a pattern without one.
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM semantic_memories WHERE id = 'metrics' AND "
                           "embedding IS NULL AND updated_at = 't2'"),
            1);
}

TEST_F(MemoryRowsTest, ExactContentRefusesWhatItCannotReadExactly) {
  auto key = encryption().create_persisted_key("memory");
  key.keep();
  const std::string sealed = encryption().encrypt("secret", key.ref());
  struct Case {
    std::optional<std::string> blob;
    std::optional<std::string> key_ref;
    std::optional<std::string> expected;
    const char* refusal;
  };
  // The expected results follow the table: a blob with no key ref comes back as is, and a missing
  // blob gives an empty string under any key ref. Text that is not UTF-8 is refused. A blob under
  // an unknown key ref is refused as not held, and junk under a real key is refused as
  // undecryptable.
  const Case cases[] = {
      {std::string("plain"), std::nullopt, std::string("plain"), ""},
      {std::nullopt, std::string(""), std::string(""), ""},
      {std::string("\xff"), std::string("mvp-plaintext"), std::nullopt, "stored text is not UTF-8"},
      {sealed, key.ref(), std::string("secret"), ""},
      {std::nullopt, key.ref(), std::string(""), ""},
      {sealed, std::string("key-memory-000000000000"), std::nullopt, "its key is not held"},
      {std::string("not ciphertext at all, long enough"), key.ref(), std::nullopt,
       "its content does not decrypt"},
  };
  for (const auto& c : cases) {
    // Reset on each case; it must stay empty whenever text is returned.
    std::string refusal;
    EXPECT_EQ(rows::exact_content(&encryption(), c.blob, c.key_ref, &refusal), c.expected)
        << c.refusal;
    EXPECT_EQ(refusal, c.refusal);
  }
  std::string refusal;
  // With no engine, even a valid key and blob are refused as "its key is not held".
  EXPECT_FALSE(rows::exact_content(nullptr, sealed, key.ref(), &refusal).has_value());
  EXPECT_EQ(refusal, "its key is not held");
}

TEST(MemoryRowCodecTest, EmbeddingAndTextListForms) {
  // The cases cover absent, empty and a value whose last digit tests full double precision.
  const std::optional<Embedding> cases[] = {std::nullopt, Embedding{},
                                            Embedding{0.1, 0.7999999999999999, -3.0, 1e-05}};
  for (const auto& e : cases) {
    EXPECT_EQ(rows::decode_embedding(rows::encode_embedding(e)), e);
  }
  // Whole numbers keep a ".0" in their text form.
  EXPECT_EQ(rows::encode_embedding(Embedding{1.0, 0.5}), "[1.0, 0.5]");
  EXPECT_FALSE(rows::decode_embedding_column(std::optional<std::string>()).has_value());
  // An empty list decodes but carries no vector.
  EXPECT_FALSE(rows::has_vector(rows::decode_embedding("[]")));
  EXPECT_EQ(rows::encode_text_list({"a", "\u00e9"}), "[\"a\", \"\\u00e9\"]");
  // Non-string elements are skipped, not rejected.
  EXPECT_EQ(rows::decode_text_list(std::string("[\"a\", 1, \"b\"]")),
            (std::vector<std::string>{"a", "b"}));
  // A JSON object rather than a list yields an empty list.
  EXPECT_TRUE(rows::decode_text_list(std::string("{\"a\": 1}")).empty());
  EXPECT_TRUE(rows::decode_text_list(std::nullopt).empty());
}

}  // namespace
}  // namespace korvane
