#include "admission/dedup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/pytime.h"
#include "crypto/encryption_engine.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "support/fake_clock.h"
#include "support/fake_embedder.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

using testing::FakeEmbedder;
using testing::run_sync;

// Vectors with integer entries whose cosine with e0 is exactly a threshold:
// 23/25 = 0.92 and 39/50 = 0.78 (the norms are whole numbers).
const Embedding kE0 = {1, 0, 0, 0};
const Embedding kAt092 = {23, 4, 4, 8};
const Embedding kAt078 = {39, 31, 3, 3};
const Embedding kOrthogonal = {0, 1, 0, 0};
const Embedding kOpposite = {-1, 0, 0, 0};

class DedupTest : public ::testing::Test {
 protected:
  explicit DedupTest(bool with_model = true) {
    te_ = std::make_unique<testing::TestEngine>(testing::test_settings(), &clock_);
    testing::use_fast_key_derivation(engine(), 1);
    if (with_model) {
      auto fake = std::make_unique<FakeEmbedder>();
      embedder_ = fake.get();
      engine().set_service<Embedder>(std::move(fake));
    }
    project_ = &te_->default_project();
  }

  Engine& engine() { return *te_->engine; }
  Project& project() { return *project_; }

  // Stores a memory whose embedding is `vec` (when given) and whose created_at is
  // `age_seconds` before a fixed instant, so the order of candidates is known.
  std::string store(const std::string& content, std::optional<Embedding> vec, int age_seconds,
                    bool decayed = false) {
    if (vec && embedder_) embedder_->fixed[content] = *vec;
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "s1");
    m.created_at = DateTime{1767225600LL * 1000000 - int64_t{age_seconds} * 1000000, false, 0};
    m.is_decayed = decayed;
    return run_sync(te_->io, episodic::store(project(), std::move(m)));
  }

  DedupResult check(const std::string& content, std::optional<Embedding> vec = std::nullopt,
                    const std::string& user = "local") {
    if (vec && embedder_) embedder_->fixed[content] = *vec;
    return run_sync(te_->io, check_duplicate(project(), content, user));
  }

  std::optional<std::string> merge(const std::string& id, const std::string& content) {
    return run_sync(te_->io, merge_memories(project(), id, content));
  }

  struct Row {
    std::string blob;
    std::optional<std::string> key_ref;
    std::optional<std::string> embedding;
    std::string content_hash;
    double stability;
    int64_t access_count;
    std::optional<std::string> updated_at;
  };
  Row row(const std::string& id) {
    auto st = project().db().prepare(
        "SELECT encrypted_content, encryption_key_ref, embedding, content_hash, stability, "
        "access_count, updated_at FROM episodic_memories WHERE id = ?");
    st.bind_all(id);
    EXPECT_TRUE(st.step());
    return {st.blob(0), st.text_opt(1), st.text_opt(2), st.text(3),
            st.real(4), st.integer(5),  st.text_opt(6)};
  }
  std::string content_of(const std::string& id) {
    auto m = run_sync(te_->io, episodic::get(project(), id));
    EXPECT_TRUE(m.has_value());
    return m ? m->content : "";
  }

  testing::FakeClock clock_;
  std::unique_ptr<testing::TestEngine> te_;
  FakeEmbedder* embedder_ = nullptr;
  Project* project_ = nullptr;
};

class DedupWithoutModelTest : public DedupTest {
 protected:
  DedupWithoutModelTest() : DedupTest(false) {}
};

TEST_F(DedupTest, EmptyProjectStores) {
  const auto r = check("anything at all", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_FALSE(r.duplicate_id);
  EXPECT_EQ(r.similarity, 0.0);
  EXPECT_EQ(r.reason, "no_duplicate_found");
  EXPECT_EQ(py_dumps(r.to_json()),
            R"({"action": "store", "duplicate_id": null, "similarity": 0.0, )"
            R"("reason": "no_duplicate_found"})");
}

TEST_F(DedupTest, ThresholdsIncludeEquality) {
  const std::string near = store("near copy", kAt092, 10);
  auto r = check("new text", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kSkip);
  EXPECT_EQ(r.duplicate_id, near);
  EXPECT_EQ(r.similarity, 0.92);
  EXPECT_EQ(r.reason, "near_duplicate (>0.92)");

  // Against the 0.78 vector only: the near copy leaves the candidate window by decaying.
  project().db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id = ?", near);
  const std::string similar = store("similar text", kAt078, 5);
  r = check("new text", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kMerge);
  EXPECT_EQ(r.duplicate_id, similar);
  EXPECT_EQ(r.similarity, 0.78);
  EXPECT_EQ(r.reason, "similar_content (>0.78)");
  EXPECT_EQ(py_dumps(r.to_json()),
            "{\"action\": \"merge\", \"duplicate_id\": \"" + similar +
                "\", \"similarity\": 0.78, \"reason\": \"similar_content (>0.78)\"}");

  // Just below 0.78 stores, and reports the best similarity.
  project().db().run("UPDATE episodic_memories SET is_decayed = 1");
  store("plain", kE0, 1);
  const Embedding below = {0.7799, std::sqrt(1 - 0.7799 * 0.7799), 0, 0};
  r = check("another text", below);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_FALSE(r.duplicate_id);
  EXPECT_NEAR(r.similarity, 0.7799, 1e-12);
  EXPECT_EQ(r.reason, "no_duplicate_found");
}

TEST_F(DedupTest, NewestWinsAmongEqualSimilaritiesAndNegativesNeverWin) {
  const std::string older = store("older twin", kAt092, 20);
  const std::string newer = store("newer twin", kAt092, 10);
  store("opposite", kOpposite, 1);
  EXPECT_EQ(check("probe", kE0).duplicate_id, newer);

  project().db().run("UPDATE episodic_memories SET is_decayed = 1 WHERE id IN (?, ?)", older,
                     newer);
  const auto r = check("probe", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_FALSE(r.duplicate_id);
  EXPECT_EQ(r.similarity, 0.0);
}

TEST_F(DedupTest, OnlyTheThirtyNewestLiveMemoriesWithEmbeddingsAreCompared) {
  const std::string oldest = store("the match", kE0, 1000);
  for (int i = 0; i < MAX_CANDIDATES; ++i) store("filler " + std::to_string(i), kOrthogonal, i);
  auto r = check("probe", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.similarity, 0.0);

  // One filler decays, so the match is among the thirty newest live memories again.
  project().db().run(
      "UPDATE episodic_memories SET is_decayed = 1 WHERE id = "
      "(SELECT id FROM episodic_memories WHERE id != ? ORDER BY created_at DESC LIMIT 1)",
      oldest);
  r = check("probe", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kSkip);
  EXPECT_EQ(r.duplicate_id, oldest);
}

TEST_F(DedupTest, RowsWithoutUsableEmbeddingsAndOtherUsersAreSkipped) {
  const std::string a = store("json null", kE0, 3);
  const std::string b = store("empty list", kE0, 2);
  const std::string c = store("not json", kE0, 1);
  project().db().run("UPDATE episodic_memories SET embedding = 'null' WHERE id = ?", a);
  project().db().run("UPDATE episodic_memories SET embedding = '[]' WHERE id = ?", b);
  project().db().run("UPDATE episodic_memories SET embedding = '[1.0, oops' WHERE id = ?", c);
  store("someone else's", kE0, 0);
  project().db().run("UPDATE episodic_memories SET user_id = 'other' WHERE id NOT IN (?, ?, ?)", a,
                     b, c);
  const auto r = check("probe", kE0);
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.similarity, 0.0);
  EXPECT_EQ(check("probe", kE0, "other").action, AdmissionAction::kSkip);
}

TEST_F(DedupWithoutModelTest, ExactHashMatchIncludesDecayedMemories) {
  const std::string id = store("Kullanıcı Türkçe yanıt ister", std::nullopt, 5, true);
  auto r = check("Kullanıcı Türkçe yanıt ister");
  EXPECT_EQ(r.action, AdmissionAction::kSkip);
  EXPECT_EQ(r.duplicate_id, id);
  EXPECT_EQ(r.similarity, 1.0);
  EXPECT_EQ(r.reason, "exact_hash_match");

  r = check("Kullanıcı Türkçe yanıt ister.");
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_FALSE(r.duplicate_id);
  EXPECT_EQ(r.similarity, 0.0);
  EXPECT_EQ(r.reason, "no_hash_match (embedding unavailable)");

  EXPECT_EQ(check("Kullanıcı Türkçe yanıt ister", std::nullopt, "other").action,
            AdmissionAction::kStore);
}

TEST_F(DedupWithoutModelTest, EmptyProjectStores) {
  const auto r = check("anything");
  EXPECT_EQ(r.action, AdmissionAction::kStore);
  EXPECT_EQ(r.reason, "no_hash_match (embedding unavailable)");
}

TEST_F(DedupTest, MergeAppendsReembedsRehashesAndReencryptsUnderTheSameKey) {
  const std::string id = store("Veritabanı PostgreSQL 16", std::nullopt, 5);
  const Row before = row(id);
  project().db().run("UPDATE episodic_memories SET stability = 2.9 WHERE id = ?", id);
  clock_.advance(60);

  EXPECT_EQ(merge(id, "Bağlantı havuzu 20"), id);

  const std::string merged = "Veritabanı PostgreSQL 16\n\n[Updated] Bağlantı havuzu 20";
  const Row after = row(id);
  EXPECT_EQ(content_of(id), merged);
  EXPECT_EQ(after.key_ref, before.key_ref);
  EXPECT_NE(after.blob, before.blob);
  EXPECT_EQ(after.content_hash, sha256_hex(merged));
  EXPECT_EQ(after.embedding, py_dumps(Json(embedder_->vector_for(merged))));
  EXPECT_EQ(after.stability, 3.0);
  EXPECT_EQ(after.access_count, before.access_count + 1);
  EXPECT_EQ(after.updated_at, iso_format(DateTime::from_system(clock_.wall)));

  // A second merge grows stability from 1.0 by 0.2 on another memory.
  const std::string other = store("ikinci not", std::nullopt, 4);
  EXPECT_EQ(merge(other, "ek"), other);
  EXPECT_DOUBLE_EQ(row(other).stability, 1.2);
}

TEST_F(DedupTest, MergeIntoMissingMemoryWritesNothing) {
  const std::string id = store("var olan", std::nullopt, 5);
  const Row before = row(id);
  EXPECT_EQ(merge("no-such-id", "yeni"), "no-such-id");
  EXPECT_EQ(row(id).blob, before.blob);
  EXPECT_EQ(*project().db().query_int("SELECT COUNT(*) FROM episodic_memories"), 1);
}

// A merge never overwrites a memory it could not read: the stored payload stays as it was
// and the caller is told to store the new content on its own.
TEST_F(DedupTest, MergeIsRefusedWhenTheExistingContentCannotBeRead) {
  const std::string destroyed = store("anahtarı silinmiş", std::nullopt, 5);
  const Row d_before = row(destroyed);
  ASSERT_TRUE(get_encryption_engine(project()).destroy_key(*d_before.key_ref));
  EXPECT_EQ(merge(destroyed, "yeni bilgi"), std::nullopt);
  const Row d_after = row(destroyed);
  EXPECT_EQ(d_after.blob, d_before.blob);
  EXPECT_EQ(d_after.access_count, d_before.access_count);
  EXPECT_EQ(d_after.content_hash, d_before.content_hash);

  const std::string tampered = store("bozulmuş", std::nullopt, 4);
  std::string blob = row(tampered).blob;
  blob.back() ^= 1;
  project().db().run("UPDATE episodic_memories SET encrypted_content = ? WHERE id = ?", Blob{blob},
                     tampered);
  EXPECT_EQ(merge(tampered, "yeni bilgi"), std::nullopt);
  EXPECT_EQ(row(tampered).blob, blob);
  EXPECT_EQ(row(tampered).access_count, 0);
}

TEST_F(DedupTest, MergeIntoLegacyPlaintextRow) {
  const std::string id = store("eski", std::nullopt, 5);
  project().db().run(
      "UPDATE episodic_memories SET encrypted_content = ?, encryption_key_ref = 'mvp-plaintext' "
      "WHERE id = ?",
      Blob{"düz metin"}, id);
  EXPECT_EQ(merge(id, "ek"), id);
  EXPECT_EQ(row(id).blob, "düz metin\n\n[Updated] ek");
  EXPECT_EQ(row(id).key_ref, "mvp-plaintext");
  EXPECT_EQ(content_of(id), "düz metin\n\n[Updated] ek");

  // Bytes that are not UTF-8 cannot be read back, so they are not merged into.
  project().db().run("UPDATE episodic_memories SET encrypted_content = ? WHERE id = ?",
                     Blob{"\xff\xfe bozuk"}, id);
  EXPECT_EQ(merge(id, "ek"), std::nullopt);
  EXPECT_EQ(row(id).blob, "\xff\xfe bozuk");
}

TEST_F(DedupWithoutModelTest, MergeWithoutModelStoresNullEmbedding) {
  const std::string id = store("model yok", std::nullopt, 5);
  EXPECT_EQ(merge(id, "ek"), id);
  EXPECT_EQ(row(id).embedding, std::nullopt);
  EXPECT_EQ(content_of(id), "model yok\n\n[Updated] ek");
}

}  // namespace
}  // namespace korvane::admission
