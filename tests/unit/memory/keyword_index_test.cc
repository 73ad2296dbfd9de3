#include "memory/keyword_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "admission/dedup.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "foundation/project_identity.h"
#include "foundation/project_pool.h"
#include "memory/episodic_store.h"
#include "memory/keyword_terms.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::FakeClock;
using testing::run_sync;

// --- terms -------------------------------------------------------------------------------

TEST(KeywordTermsTest, WordFormsMeetInTheirLanguage) {
  struct Case {
    const char* language;
    std::vector<const char*> forms;
  } cases[] = {
      {"en", {"deployed", "deploying", "deployment", "Deploys"}},
      {"en", {"migration", "migrations", "migrating", "migrated"}},
      {"tr", {"veritabanları", "veritabanında", "veritabanının", "veritabanlarında"}},
      {"tr", {"yedek", "yedekler", "yedekleri", "yedeklerin"}},
      {"tr", {"şifre", "şifreler", "Şifreleri", "şifrenin"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> stems;
    for (const char* f : c.forms) {
      const auto ws = keyword::words(f, c.language);
      ASSERT_EQ(ws.size(), 1u) << f;
      stems.insert(keyword::stem(ws[0], c.language));
    }
    EXPECT_EQ(stems.size(), 1u) << c.forms[0] << ": " << ::testing::PrintToString(stems);
  }
}

TEST(KeywordTermsTest, SplitsLowersAndDropsStopWords) {
  EXPECT_THAT(keyword::words("The API's max_connections=200, NOT 100! x", "en"),
              ::testing::ElementsAre("api", "max", "connections", "200", "100"));
  // Turkish lower-casing: dotless and dotted capitals keep their letters.
  EXPECT_THAT(keyword::words("IRMAK İzmir", "tr"), ::testing::ElementsAre("ırmak", "izmir"));
  EXPECT_THAT(keyword::words("IRMAK", "tr"), ::testing::ElementsAre("ırmak"));  // ASCII text too
  EXPECT_THAT(keyword::words("IRMAK Kodu", "en"), ::testing::ElementsAre("irmak", "kodu"));
  // Elsewhere a dotted capital lowers to a plain i.
  EXPECT_THAT(keyword::words("İzmir", "en"), ::testing::ElementsAre("izmir"));
  EXPECT_EQ(keyword::detect_language("Veritabanı şifresini değiştirdik", {}), "tr");
  EXPECT_EQ(keyword::detect_language("We rotated the database password", {}), "en");
  EXPECT_EQ(keyword::detect_language("anything", {"x", "lang:de"}), "de");
}

TEST(KeywordTermsTest, TagsWeighAsASecondFieldAndQueriesCarryBothStems) {
  const auto doc = keyword::analyze_document("fixed the cache", {"caching", "lang:en"}, "en");
  ASSERT_EQ(doc.terms.size(), 2u);  // "fix", "cach"; the lang tag is no word
  EXPECT_EQ(doc.terms[1].count, 1 + keyword::TAG_FIELD_WEIGHT);
  EXPECT_EQ(doc.length, 2 + keyword::TAG_FIELD_WEIGHT);

  const auto q = keyword::analyze_query("veritabanları the deployments");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_THAT(q[0], ::testing::Contains(keyword::stem("veritabanları", "tr")));
  EXPECT_THAT(q[1], ::testing::Contains(keyword::stem("deployments", "en")));
}

// A stored memory's terms are those of its text in its detected language, whichever way
// the detection goes, and a stem read back from the cache equals a fresh one.
TEST(KeywordTermsTest, MemoryAnalysisMatchesDetectionThenAnalysis) {
  std::string long_english(2100, ' ');
  long_english.replace(0, 20, "Deployments failing ");
  long_english += " ve bir gibi";  // hints past the part detection reads
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"We deployed the caching layer twice", {"caching"}},
      {"Veritabanı şifresini değiştirdik", {"veritabanı"}},
      {"bu kod ve bir test icin yazildi", {}},  // Turkish by its words, no Turkish letter
      {"IRMAK deployments", {"lang:tr", "scope:global"}},
      {long_english, {"deploy"}},
      {"", {"only tags"}},
  };
  for (const auto& [text, tags] : cases) {
    const auto expected =
        keyword::analyze_document(text, tags, keyword::detect_language(text, tags));
    for (int round = 0; round < 2; ++round) {  // the second round reads stems from the cache
      const auto got = keyword::analyze_memory(text, tags);
      ASSERT_EQ(got.terms.size(), expected.terms.size()) << text;
      for (size_t i = 0; i < got.terms.size(); ++i) {
        EXPECT_EQ(got.terms[i].term, expected.terms[i].term) << text;
        EXPECT_EQ(got.terms[i].count, expected.terms[i].count) << text;
      }
      EXPECT_EQ(got.length, expected.length) << text;
    }
  }
  EXPECT_EQ(keyword::stem("deployments", "en"), keyword::stem("deployments", "en"));
  EXPECT_EQ(keyword::stem("deployments", "en"), "deploy");
}

// A query word names a longer stored word it begins: the stored word keeps its beginnings
// (in letters, not bytes), the query word looks itself and its stems up among them.
TEST(KeywordTermsTest, BeginningsOfStoredWordsAndOfQueryWords) {
  using ::testing::IsEmpty;
  struct Case {
    const char* word;
    std::vector<std::string> beginnings;
  } cases[] = {
      {"postgresql", {"postg", "postgr", "postgre", "postgres", "postgresq"}},
      {"deploy", {"deplo"}},
      {"prod", {}},  // a word is not its own beginning
      {"api", {}},
      {"şifreleri", {"şifre", "şifrel", "şifrele", "şifreler"}},
      // Long words keep beginnings of up to twelve letters.
      {"internationalization",
       {"inter", "intern", "interna", "internat", "internati", "internatio", "internation",
        "internationa"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyword::word_beginnings(c.word), c.beginnings) << c.word;
  }

  const auto q = keyword::analyze_query_words("postgres deploys to prod db internationalisation");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_THAT(q[0].beginnings, ::testing::Contains("postgres"));
  EXPECT_THAT(q[1].beginnings, ::testing::Contains("deploy"));  // its stem
  // Shorter words begin too many words by chance ("prod": "product", "production"); a short
  // form engineers write stands for its long word only.
  EXPECT_EQ(q[2].beginnings, std::vector<std::string>{"producti"});
  EXPECT_EQ(q[3].beginnings, std::vector<std::string>{"databas"});
  EXPECT_THAT(keyword::analyze_query_words("api")[0].beginnings, IsEmpty());
  EXPECT_EQ(keyword::short_form_beginnings("auth"),
            (std::vector<std::string_view>{"authenti", "authoriz"}));
  EXPECT_THAT(keyword::short_form_beginnings("product"), IsEmpty());
  EXPECT_THAT(q[4].beginnings, ::testing::Contains("internationa"));  // cut to twelve
  // A document's beginnings carry the (tag-weighted) frequency of the words they begin
  // and stay out of its length.
  const auto doc = keyword::analyze_document("PostgreSQL postgresql", {"postgresql"}, "en");
  ASSERT_EQ(doc.terms.size(), 1u);
  EXPECT_EQ(doc.length, 2 + keyword::TAG_FIELD_WEIGHT);
  ASSERT_FALSE(doc.beginnings.empty());
  EXPECT_EQ(doc.beginnings.front().term, "postg");
  EXPECT_EQ(doc.beginnings.front().count, 2 + keyword::TAG_FIELD_WEIGHT);
}

// --- the index -----------------------------------------------------------------------------

class KeywordIndexTest : public ::testing::Test {
 protected:
  KeywordIndexTest() : te_(testing::test_settings(), &clock_) {
    testing::use_fast_key_derivation(*te_.engine);
    project_ = &te_.default_project();
  }

  Project& p() { return *project_; }
  Db& db() { return p().db(); }
  keyword::KeywordIndex& index() { return p().ext<keyword::KeywordIndex>(); }

  // Memories one minute apart in session "s1", so FOLLOWED_BY chains them in order.
  std::string store(const std::string& content, std::vector<std::string> tags = {}) {
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "s1");
    m.topic_tags = std::move(tags);
    m.created_at = *parse_iso("2026-01-01T00:00:00");
    m.created_at.micros += int64_t{minute_++} * 60'000'000;
    return run_sync(te_.io, episodic::store(p(), std::move(m)));
  }
  void finish_indexing() { run_sync(te_.io, index().index_existing()); }
  std::vector<std::string> recall(const std::string& text, int64_t limit = 10) {
    std::vector<std::string> out;
    for (const auto& m : run_sync(te_.io, episodic::query(p(), "local", text, limit)))
      out.push_back(m.content);
    return out;
  }
  std::vector<std::string> search_ids(const std::string& text, size_t n = 10) {
    std::vector<std::string> out;
    for (const auto& h : index().search(text, n)) out.push_back(h.memory_id);
    return out;
  }
  std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeClock clock_;
  testing::TestEngine te_;
  Project* project_ = nullptr;
  int minute_ = 0;
};

TEST_F(KeywordIndexTest, DatabaseHoldsNoWordOfTheContent) {
  const std::string canary = "Zanzibarian quokkas juggled marmalade underneath Wibbleton";
  // Topic tags are stored in the clear by the memory row itself; the content is not.
  store(canary);
  for (int i = 0; i < 20; ++i) store("filler note number " + std::to_string(i));
  finish_indexing();
  ASSERT_EQ(search_ids("quokka marmalade").size(), 1u);

  std::string bytes = file_bytes(p().db_path());
  bytes += file_bytes(p().db_path().string() + "-wal");
  ASSERT_GT(bytes.size(), 0u);
  std::string lowered = bytes;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"zanzibarian", "quokka", "juggled", "juggl", "marmalade", "marmalad",
                           "underneath", "wibbleton"}) {
    EXPECT_EQ(lowered.find(word), std::string::npos) << word;
  }
}

TEST_F(KeywordIndexTest, FindsAMemoryFiveThousandEpisodesOldByOtherWordForms) {
  const std::string english = store("We deployed the billing service behind the new gateway");
  const std::string turkish = store("Sunucudaki veritabanlarının yedekleri gece alınıyor");
  const char* subjects[] = {"parser", "linter", "router", "scheduler", "renderer", "uploader"};
  const char* verbs[] = {"refactored", "documented", "profiled", "reviewed", "tested"};
  for (int i = 0; i < 5000; ++i) {
    store(std::string("Note ") + std::to_string(i) + ": " + verbs[i % 5] + " the " +
          subjects[i % 6] + " module in sprint " + std::to_string(i / 50));
  }
  finish_indexing();
  ASSERT_TRUE(index().complete());

  struct Case {
    const char* query;
    std::string expected;
  } cases[] = {
      {"which gateways does billing deploy behind", "We deployed the billing service behind the new gateway"},
      {"deployment of billing services", "We deployed the billing service behind the new gateway"},
      {"sunucular veritabanında yedekler", "Sunucudaki veritabanlarının yedekleri gece alınıyor"},
  };
  for (const auto& c : cases) {
    const auto got = recall(c.query, 10);
    ASSERT_FALSE(got.empty()) << c.query;
    EXPECT_EQ(got.front(), c.expected) << c.query;
  }
}

// A query word that begins a stored word finds it, below a memory holding the word itself;
// a word the query word does not begin is not found. Rows stored before beginnings were
// indexed are written again once, and then match by them too.
TEST_F(KeywordIndexTest, AQueryWordFindsTheLongerWordsItBegins) {
  const std::string sql = store("Decision: PostgreSQL is the primary database");
  const std::string plain = store("The tests start a throwaway Postgres in Docker");
  const std::string search = store("Product search runs on Elasticsearch");
  const std::string redeploy = store("We redeploy the workers nightly");
  const std::string prod = store("Production releases need two approvals");
  for (int i = 0; i < 30; ++i) store("filler note about the parser, number " + std::to_string(i));
  finish_indexing();
  struct Case {
    const char* query;
    std::vector<std::string> expected;  // in this order, and nothing else
  } cases[] = {
      {"postgres", {plain, sql}},
      {"which elastic cluster?", {search}},
      {"elasticsearch", {search}},
      {"deploy", {}},  // a word's inner part is not a beginning
      {"stgres", {}},
      {"throw", {plain}},
      // Short forms: "db" for database, "pg" for Postgres; "prod" for production, not product.
      {"db", {sql}},
      {"pg", {sql, plain}},
      {"prod", {prod}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_ids(c.query), c.expected) << c.query;

  const auto last_doc = [&] { return db().query_int("SELECT MAX(doc) FROM keyword_docs"); };
  const auto before = last_doc();
  db().run("DELETE FROM keyword_meta WHERE name = 'beginnings'");
  keyword::KeywordIndex fresh(p());
  run_sync(te_.io, fresh.index_existing());
  EXPECT_GT(last_doc(), before);  // rows were written again
  EXPECT_EQ(fresh.document_count(), 35u);
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM keyword_meta WHERE name = 'beginnings'"), 1);
  const auto hits = fresh.search("postgres", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].memory_id, sql);
  EXPECT_LT(hits[1].score, hits[0].score);
}

TEST_F(KeywordIndexTest, FollowedByNeighbourLiftsTheOtherHalfOfAnAnswer) {
  const std::string question = store("Why did we choose the orchid queue for invoices?");
  const std::string reason = store("Because it keeps ordering per tenant and retries safely");
  store("The tenant dashboard shows ordering of widgets");
  store("Retries of the mail sender are capped at five");
  auto second_hit = [&] {
    const auto hits = index().search("orchid queue tenant ordering", 4);
    return hits.size() < 2 ? std::string() : hits[1].memory_id;
  };
  // The reply holds only two of the words, as does the dashboard note; its neighbour
  // holding the other two puts it first among them: with the edges noted as they were
  // stored, loaded from the table, and after the question's row is rewritten by a merge.
  EXPECT_EQ(second_hit(), reason);
  finish_indexing();
  EXPECT_EQ(second_hit(), reason);
  db().exec("DELETE FROM keyword_docs");
  p().reset_extensions();
  finish_indexing();
  EXPECT_EQ(second_hit(), reason);
  ASSERT_EQ(run_sync(te_.io, admission::merge_memories(p(), question, "The orchid queue again")),
            question);
  EXPECT_EQ(second_hit(), reason);
}

// An idle project gives back its lists; the next search loads them again and answers as
// before, memories stored meanwhile included. The pool releases them when it closes the
// project's idle connection.
TEST_F(KeywordIndexTest, ListsReleasedWhileIdleReloadWithTheSameAnswers) {
  const std::string question = store("Why did we choose the orchid queue for invoices?");
  store("Because it keeps ordering per tenant and retries safely");
  for (int i = 0; i < 40; ++i)
    store("filler note about the tenant parser, number " + std::to_string(i));
  finish_indexing();
  const char* queries[] = {"orchid queue tenant ordering", "tenant parser", "invoices retries"};
  auto answers = [&] {
    std::vector<std::pair<std::string, double>> out;
    for (const char* q : queries) {
      for (const auto& h : index().search(q, 10)) out.emplace_back(h.memory_id, h.score);
    }
    return out;
  };
  const auto before = answers();
  const size_t held = index().memory_bytes();

  ASSERT_TRUE(index().release_lists());
  EXPECT_FALSE(index().lists_loaded());
  EXPECT_LT(index().memory_bytes(), held / 4);
  EXPECT_FALSE(index().release_lists());  // nothing left to give back
  run_sync(te_.io, index().ensure_lists_loaded());
  ASSERT_TRUE(index().lists_loaded());
  EXPECT_EQ(answers(), before);
  finish_indexing();
  EXPECT_TRUE(index().complete());

  // Released again, a memory stored before the reload is found with the others.
  ASSERT_TRUE(index().release_lists());
  const std::string late = store("Marmalade pipeline replaces the orchid queue");
  const auto got = recall("marmalade pipeline", 10);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "Marmalade pipeline replaces the orchid queue");
  EXPECT_EQ(index().document_count(), 43u);
  EXPECT_EQ(search_ids("marmalade", 5), std::vector<std::string>{late});
  EXPECT_EQ(search_ids("orchid queue invoices", 1), std::vector<std::string>{question});

  // Another project, idle past the pool's idle time: its connection closes, its lists go.
  const std::filesystem::path other_dir = te_.tmp.path() / "other-workspace";
  std::filesystem::create_directories(other_dir);
  Project& other = te_.engine->project(project_hash_of(other_dir.string()));
  init_database(other, other_dir.string());
  get_encryption_engine(other).ensure_ready_blocking();
  auto& other_index = other.ext<keyword::KeywordIndex>();
  keyword::index_memory(other, "m-1", "quokka sightings near the harbour", {});
  run_sync(te_.io, other_index.index_existing());
  ASSERT_TRUE(other_index.lists_loaded());
  auto& pool = te_.engine->ext<ProjectPool>();
  pool.set_limits(0, 60);
  clock_.advance(120);
  EXPECT_GE(pool.close_idle(), 1u);
  EXPECT_FALSE(other.db_open());
  EXPECT_FALSE(other_index.lists_loaded());
  EXPECT_TRUE(index().lists_loaded());  // the default project stays open
  run_sync(te_.io, other_index.ensure_lists_loaded());
  ASSERT_EQ(other_index.search("quokka", 5).size(), 1u);
}

TEST_F(KeywordIndexTest, MergeRewriteRemovalAndRollbackKeepTheIndexExact) {
  const std::string a = store("The staging cluster runs on tangerine hardware");
  const std::string b = store("Lint rules forbid implicit conversions");
  finish_indexing();

  // Merge: the merged text is found by its new words and still by its old ones.
  ASSERT_EQ(run_sync(te_.io, admission::merge_memories(p(), a, "Moved staging to pomegranate racks")),
            a);
  EXPECT_THAT(search_ids("pomegranate"), ::testing::ElementsAre(a));
  EXPECT_THAT(search_ids("tangerine"), ::testing::ElementsAre(a));

  // A restored or rewritten memory: only its present words match.
  {
    Transaction tx(db());
    keyword::index_memory(p(), a, "Staging lives in the basement now", {});
    tx.commit();
  }
  keyword::settle(p());
  EXPECT_THAT(search_ids("tangerine"), ::testing::IsEmpty());
  EXPECT_THAT(search_ids("basement"), ::testing::ElementsAre(a));

  // A write that rolls back leaves nothing behind, in the table or in memory.
  {
    Transaction tx(db());
    keyword::index_memory(p(), b, "Lint rules now allow walrus operators", {});
    keyword::remove_memory(p(), a);
  }
  keyword::settle(p());
  EXPECT_THAT(search_ids("walrus"), ::testing::IsEmpty());
  EXPECT_THAT(search_ids("implicit conversions"), ::testing::ElementsAre(b));
  EXPECT_THAT(search_ids("basement"), ::testing::ElementsAre(a));

  // A rolled-back write still waiting when the next store commits stays out: the store
  // applies only the writes of its own transaction without asking the database.
  {
    Transaction tx(db());
    keyword::index_memory(p(), b, "Lint rules now allow walrus operators", {});
  }
  const std::string c = store("The walrus mascot moved to the lobby");
  EXPECT_THAT(search_ids("walrus"), ::testing::ElementsAre(c));
  EXPECT_THAT(search_ids("implicit conversions"), ::testing::ElementsAre(b));

  // Removal of two memories, then of the whole project's index with its key material.
  keyword::remove_memory(p(), b);
  keyword::remove_memory(p(), c);
  EXPECT_THAT(search_ids("implicit conversions"), ::testing::IsEmpty());
  EXPECT_EQ(index().document_count(), 1u);
  std::string salt;
  {
    auto st = db().prepare("SELECT value FROM keyword_meta WHERE name = 'salt'");
    ASSERT_TRUE(st.step());
    salt = st.blob(0);
  }
  ASSERT_EQ(salt.size(), 32u);
  keyword::drop_index(p());
  db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(file_bytes(p().db_path()).find(salt), std::string::npos);
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM keyword_docs"), 0);
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM keyword_meta"), 0);
  EXPECT_FALSE(index().complete());
  EXPECT_THAT(search_ids("basement"), ::testing::IsEmpty());
}

// Another process (a local server beside the daemon) writes the same project: its rows
// reach this process's lists at the next search, and so do its rewrites, removals and a
// dropped index.
TEST_F(KeywordIndexTest, WritesOfAnotherProcessReachTheLists) {
  const std::string a = store("The staging cluster runs on tangerine hardware");
  finish_indexing();
  ASSERT_THAT(search_ids("tangerine"), ::testing::ElementsAre(a));

  EngineOptions opts;
  opts.home = te_.tmp.path() / ".korvane";
  opts.default_cwd = te_.engine->default_cwd();
  opts.settings = testing::test_settings();
  opts.settings.project_cwd = opts.default_cwd;
  opts.clock = &clock_;
  Engine other(std::move(opts), te_.io.get_executor());
  testing::use_fast_key_derivation(other);
  Project& op = other.default_project();
  run_sync(te_.io, ensure_ready(op));
  EpisodicMemory m(testing::fresh_stamp(), "local", "local",
                   "Lint rules forbid implicit conversions", "s2");
  const std::string b = run_sync(te_.io, episodic::store(op, std::move(m)));

  EXPECT_THAT(search_ids("implicit conversions"), ::testing::ElementsAre(b));
  {
    Transaction tx(op.db());
    keyword::index_memory(op, a, "Staging lives in the basement now", {});
    keyword::remove_memory(op, b);
    tx.commit();
  }
  keyword::settle(op);
  EXPECT_THAT(search_ids("tangerine"), ::testing::IsEmpty());
  EXPECT_THAT(search_ids("basement"), ::testing::ElementsAre(a));
  EXPECT_THAT(search_ids("implicit conversions"), ::testing::IsEmpty());
  EXPECT_EQ(index().document_count(), 1u);

  keyword::drop_index(op);
  EXPECT_THAT(search_ids("basement"), ::testing::IsEmpty());
  EXPECT_EQ(index().document_count(), 0u);
}

TEST_F(KeywordIndexTest, IndexingInTheBackgroundAnswersAsIndexingAtStore) {
  const char* notes[] = {
      "Decided to keep Postgres 15 for the orders database",
      "Fixed the flaky login test by waiting for the redirect",
      "The user prefers tabs over spaces in Go files",
      "Rotated the deploy keys after the contractor left",
      "Orders API paginates with cursors, never offsets",
      "Login page must show the outage banner during maintenance",
  };
  for (const char* n : notes) store(n, {"notes"});
  for (int i = 0; i < 600; ++i) store("routine build log " + std::to_string(i));
  finish_indexing();
  const std::vector<std::string> queries = {"postgres version orders", "login tests flaky",
                                            "deploy key rotation", "pagination cursors"};
  std::vector<std::vector<std::string>> at_store;
  for (const auto& q : queries) at_store.push_back(recall(q, 5));

  // The same memories as a project from before the index: no rows, nothing in memory.
  db().exec("DELETE FROM keyword_docs");
  p().reset_extensions();
  EXPECT_FALSE(index().complete());
  finish_indexing();
  ASSERT_TRUE(index().complete());
  EXPECT_EQ(index().document_count(), 606u);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(recall(queries[i], 5), at_store[i]) << queries[i];
  }
}

TEST_F(KeywordIndexTest, SettingOffGivesThePlainRecall) {
  Settings off = testing::test_settings();
  off.recall_index = false;
  FakeClock clock;
  testing::TestEngine plain(off, &clock);
  testing::use_fast_key_derivation(*plain.engine);
  Project& pp = plain.default_project();
  auto put = [&](const std::string& text, int minute) {
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", text, "s1");
    m.created_at = *parse_iso("2026-01-01T00:00:00");
    m.created_at.micros += int64_t{minute} * 60'000'000;
    run_sync(plain.io, episodic::store(pp, std::move(m)));
  };
  put("The old answer about zeppelins", 0);
  for (int i = 1; i <= 30; ++i) put("newer note " + std::to_string(i), i);
  run_sync(plain.io, pp.ext<keyword::KeywordIndex>().index_existing());
  EXPECT_EQ(pp.db().query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'keyword_docs'"),
            0);
  const auto got = run_sync(plain.io, episodic::query(pp, "local", "zeppelins", 10));
  ASSERT_EQ(got.size(), 10u);
  for (const auto& m : got) EXPECT_NE(m.content, "The old answer about zeppelins");
}

}  // namespace
}  // namespace korvane
