/*
 * Tests the working memory tier, a per-project in-memory store of memories keyed by session and
 * id. A FakeClock handed to the TestEngine means lifetimes run out only when a test advances it.
 * The fixture's make() gives each memory a strictly later created_at, so newest-first order is
 * fixed. The tests cover the expiry boundary, the lifetime derived from importance and the stored
 * event, the query score table, query filtering and order, flush counts, isolation between
 * projects, and the entry, byte and content-size bounds with nearest-expiry eviction.
 */
#include "memory/working_memory.h"

#include <gtest/gtest.h>

#include "foundation/event_bus.h"
#include "support/fake_clock.h"
#include "support/record_stamp.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

struct WorkingMemoryTest : ::testing::Test {
  testing::FakeClock clock;
  testing::TestEngine t{testing::test_settings(), &clock};
  Engine& e = *t.engine;
  Project& p = t.default_project();
  int64_t made_ = 0;

  WorkingMemory make(const std::string& content, double importance,
                     std::vector<std::string> tags = {}) {
    WorkingMemory m(testing::fresh_stamp(), "local", "local", content, "current");
    // Each call adds one more millisecond, so memories made in sequence are 1 ms apart and never
    // tie.
    m.created_at.micros = 1767225600LL * 1000000 + 1000 * ++made_;  // distinct, increasing
    m.importance = importance;
    m.topic_tags = std::move(tags);
    return m;
  }
};

TEST_F(WorkingMemoryTest, ExpiryAtTheLifetimeBoundary) {
  auto& store = p.ext<WorkingMemoryStore>();
  WorkingMemory m = make("x", 0.5);
  m.id = "m";
  store.store("s", m, 900);
  clock.advance(899);
  EXPECT_TRUE(store.get("s", "m"));
  // With 1 second left of 900, the remaining lifetime reads 1.
  EXPECT_EQ(store.get_ttl("s", "m"), 1);
  clock.advance(1);
  EXPECT_TRUE(store.get("s", "m"));  // expired only when now is strictly past the expiry
  clock.advance(0.5);
  EXPECT_EQ(store.get_ttl("s", "m"), 0);  // expired but not yet read
  EXPECT_FALSE(store.get("s", "m"));
  EXPECT_EQ(store.get_ttl("s", "m"), -1);
  // The project-level wrapper answers 0 where the store itself answers -1 for an entry that is
  // gone.
  EXPECT_EQ(wm_get_ttl(p, "s", "m"), 0);
  EXPECT_EQ(store.count("s"), 0u);
}

TEST_F(WorkingMemoryTest, StoreUsesImportanceLifetimeAndPublishes) {
  std::string id = wm_store(p, "current", make("we use Postgres 16", 0.5, {"database"}));
  auto back = wm_get(p, "current", id);
  ASSERT_TRUE(back);
  // Importance 0.5 yields a 2250-second lifetime. The event reports the same ttl, with the
  // memory's tag as topic.
  EXPECT_EQ(back->ttl_seconds, 2250);
  EXPECT_EQ(back->content, "we use Postgres 16");
  auto ev = e.ext<EventBus>().get_recent_events(1)[0];
  EXPECT_EQ(ev["type"], "memory_stored");
  EXPECT_EQ(ev["topic"], "database");
  EXPECT_EQ(ev["ttl"], 2250);
}

TEST_F(WorkingMemoryTest, QueryScoresTable) {
  struct Case {
    const char* query;
    const char* content;
    double importance;
    std::vector<std::string> tags;
    double score;
  } cases[] = {
      {"postgres", "we use Postgres 16", 0.5, {"database"}, 5.0},
      {"database setup", "tables live elsewhere", 0.5, {"database"}, 1.5},
      {"database setup", "tables live elsewhere", 1.0, {"database"}, 2.25},
      {"postgres", "we use Postgres 16", -0.5, {}, 0.0},
      {"use redis", "we use Postgres", 0.5, {}, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(wm_score(make(c.content, c.importance, c.tags), c.query), c.score) << c.query;
  }
}

TEST_F(WorkingMemoryTest, QueryOrdersAndFilters) {
  wm_store(p, "current", make("unrelated note", 0.9));
  clock.advance(1);
  std::string low = wm_store(p, "current", make("postgres tuning", 0.1));
  clock.advance(1);
  std::string high = wm_store(p, "current", make("postgres tuning", 0.9));
  clock.advance(1);
  // Importance -0.6 scores below zero (and its lifetime is already over).
  wm_store(p, "current", make("postgres", -0.6));
  // The unrelated note and the -0.6 entry are left out. The two equal contents are ordered by
  // importance, so the 0.9 entry is first.
  auto r = wm_query(p, "current", "postgres");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, high);
  EXPECT_EQ(r[1].id, low);
  // A whitespace-only query matches every live entry, newest first, cut to the limit of 2. The
  // -0.6 entry is newest but already expired.
  auto all = wm_query(p, "current", "  ", 2);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, high);  // newest first
  EXPECT_EQ(all[1].id, low);
}

TEST_F(WorkingMemoryTest, FlushCountsAndPublishesEvenWhenEmpty) {
  wm_store(p, "current", make("a", 0.5));
  wm_store(p, "current", make("b", 0.5));
  // Flush returns how many entries it removed. An unknown session still publishes the flushed
  // event, with 0.
  EXPECT_EQ(wm_flush(p, "current"), 2u);
  EXPECT_EQ(wm_count(p, "current"), 0u);
  EXPECT_EQ(wm_flush(p, "nothing"), 0u);
  auto ev = e.ext<EventBus>().get_recent_events(1)[0];
  EXPECT_EQ(ev["type"], "working_memory_flushed");
  EXPECT_EQ(ev["memories_flushed"], 0);
}

TEST_F(WorkingMemoryTest, EachProjectHasItsOwnTier) {
  // A second project from the same engine has its own tier, so nothing stored under p is visible
  // or removable through it.
  Project& other = t.project("0123456789abcdef");
  std::string id = wm_store(p, "current", make("the staging password rotates daily", 0.5));
  EXPECT_TRUE(wm_query(other, "current", "staging password").empty());
  EXPECT_TRUE(wm_query(other, "current", "").empty());
  EXPECT_FALSE(wm_get(other, "current", id));
  EXPECT_EQ(wm_count(other, "current"), 0u);
  EXPECT_EQ(wm_flush(other, "current"), 0u);
  auto mine = wm_query(p, "current", "staging password");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, id);
}

TEST_F(WorkingMemoryTest, TierIsBoundedEvictingNearestExpiryFirst) {
  // A separate store with tight bounds. The entry and byte bounds span all sessions together, as
  // the later steps show when t's entries evict s's.
  WorkingMemoryStore store(
      e, WorkingMemoryLimits{.max_content_bytes = 100, .max_entries = 3, .max_bytes = 500});
  auto entry = [&](const std::string& id, size_t size) {
    WorkingMemory m = make(std::string(size, 'x'), 0.5);
    m.id = id;
    return m;
  };
  auto ids = [&](const std::string& session) {
    std::vector<std::string> out;
    for (const auto& m : store.get_all(session)) out.push_back(m.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // An oversized content is refused and nothing is stored.
  EXPECT_THROW(store.store("s", entry("big", 101), 600), ValidationError);
  EXPECT_EQ(store.total_entries(), 0u);

  struct Step {
    const char* session;
    const char* id;
    size_t size;
    double ttl;
    std::vector<std::string> kept_in_s;
  } steps[] = {
      {"s", "a", 10, 300, {"a"}},
      {"s", "b", 10, 100, {"a", "b"}},
      {"s", "c", 10, 200, {"a", "b", "c"}},
      {"s", "d", 10, 400, {"a", "c", "d"}},  // count bound: b is nearest to expiry
      {"s", "a", 10, 50, {"a", "c", "d"}},   // replacing keeps the count
      {"t", "e", 10, 500, {"c", "d"}},       // across sessions: a (now 50 s) goes
      // A 100-byte content holds more than 200 bytes with its index: at "h" the count
      // bound evicts e and the byte bound then evicts f as well.
      {"t", "f", 100, 600, {"d"}},
      {"t", "g", 100, 700, {}},
      {"t", "h", 100, 800, {}},
  };
  // After every step, both global bounds hold whatever was evicted.
  for (const auto& st : steps) {
    store.store(st.session, entry(st.id, st.size), st.ttl);
    EXPECT_EQ(ids("s"), st.kept_in_s) << "after " << st.id;
    EXPECT_LE(store.total_entries(), 3u);
    EXPECT_LE(store.total_bytes(), 500u);
  }
  // By "h" only g and h remain, both in t.
  EXPECT_EQ(ids("t"), (std::vector<std::string>{"g", "h"}));

  // Expired entries are swept and their bytes freed.
  clock.advance(10'000);
  EXPECT_EQ(store.sweep_expired(), 2u);
  EXPECT_EQ(store.total_entries(), 0u);
  EXPECT_EQ(store.total_bytes(), 0u);
}

TEST_F(WorkingMemoryTest, OversizedContentIsRefusedByTheTier) {
  // The project's own tier uses WORKING_MEMORY_MAX_CONTENT_BYTES as its content cap. One byte over
  // is refused and nothing is counted.
  WorkingMemory m = make(std::string(WORKING_MEMORY_MAX_CONTENT_BYTES + 1, 'a'), 0.5);
  EXPECT_THROW(wm_store(p, "current", m), ValidationError);
  EXPECT_EQ(wm_count(p, "current"), 0u);
}

}  // namespace
}  // namespace korvane
