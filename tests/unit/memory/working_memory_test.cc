#include "memory/working_memory.h"

#include <gtest/gtest.h>

#include "foundation/event_bus.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

struct WorkingMemoryTest : ::testing::Test {
  testing::FakeClock clock;
  testing::TestEngine t{testing::test_settings(), &clock};
  Engine& e = *t.engine;
  int64_t made_ = 0;

  WorkingMemory make(const std::string& content, double importance,
                     std::vector<std::string> tags = {}) {
    WorkingMemory m("local", "local", content, "current");
    m.created_at.micros = 1767225600LL * 1000000 + 1000 * ++made_;  // distinct, increasing
    m.importance = importance;
    m.topic_tags = std::move(tags);
    return m;
  }
};

TEST_F(WorkingMemoryTest, ExpiryAtTheLifetimeBoundary) {
  auto& store = e.ext<WorkingMemoryStore>();
  store.store("s", "m", Json{{"x", 1}}, 900);
  clock.advance(899);
  EXPECT_TRUE(store.get("s", "m"));
  EXPECT_EQ(store.get_ttl("s", "m"), 1);
  clock.advance(1);
  EXPECT_TRUE(store.get("s", "m"));  // expired only when now is strictly past the expiry
  clock.advance(0.5);
  EXPECT_EQ(store.get_ttl("s", "m"), 0);  // expired but not yet read
  EXPECT_FALSE(store.get("s", "m"));
  EXPECT_EQ(store.get_ttl("s", "m"), -1);
  EXPECT_EQ(wm_get_ttl(e, "s", "m"), 0);
  EXPECT_EQ(store.count("s"), 0u);
}

TEST_F(WorkingMemoryTest, StoreUsesImportanceLifetimeAndPublishes) {
  std::string id = wm_store(e, "current", make("we use Postgres 16", 0.5, {"database"}));
  auto back = wm_get(e, "current", id);
  ASSERT_TRUE(back);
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
  wm_store(e, "current", make("unrelated note", 0.9));
  clock.advance(1);
  std::string low = wm_store(e, "current", make("postgres tuning", 0.1));
  clock.advance(1);
  std::string high = wm_store(e, "current", make("postgres tuning", 0.9));
  clock.advance(1);
  // Importance -0.6 scores below zero (and its lifetime is already over).
  wm_store(e, "current", make("postgres", -0.6));
  auto r = wm_query(e, "current", "postgres");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, high);
  EXPECT_EQ(r[1].id, low);
  auto all = wm_query(e, "current", "  ", 2);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, high);  // newest first
  EXPECT_EQ(all[1].id, low);
}

TEST_F(WorkingMemoryTest, FlushCountsAndPublishesEvenWhenEmpty) {
  wm_store(e, "current", make("a", 0.5));
  wm_store(e, "current", make("b", 0.5));
  EXPECT_EQ(wm_flush(e, "current"), 2u);
  EXPECT_EQ(wm_count(e, "current"), 0u);
  EXPECT_EQ(wm_flush(e, "nothing"), 0u);
  auto ev = e.ext<EventBus>().get_recent_events(1)[0];
  EXPECT_EQ(ev["type"], "working_memory_flushed");
  EXPECT_EQ(ev["memories_flushed"], 0);
}

}  // namespace
}  // namespace korvane
