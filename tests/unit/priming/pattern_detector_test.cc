#include "priming/pattern_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <random>

#include "memory/episodic_store.h"
#include "priming/topic_cooccurrence.h"
#include "support/temp_home.h"
#include "unit/priming/priming_fixture.h"

namespace korvane::priming {
namespace {

using testing::add_edge;
using testing::add_row;
using testing::Row;

class PatternDetectorTest : public ::testing::Test {
 protected:
  Project& project() { return t_.default_project(); }
  testing::TestEngine t_;
};

TEST_F(PatternDetectorTest, EmptyProjectGivesEmptySummaries) {
  Json usage = detect_usage_patterns(project(), "local");
  EXPECT_EQ(py_dumps(usage),
            R"({"user_id": "local", "patterns_detected": false, "common_topics": [], )"
            R"("active_hours": [], "avg_memories_per_day": 0})");
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")),
            R"({"user_id": "local", "cooccurrences": [], "total_pairs": 0})");
  EXPECT_EQ(py_dumps(detect_time_topic_patterns(project(), "local")),
            R"({"user_id": "local", "hour_topics": {}, "hours_with_data": 0})");
}

// Newest first: 02 10:00 [], 01 23:30 [db], 01 09:30 [api], 01 09:00 [db, api]; plus one
// decayed memory and one of another user, both left out. db and api tie at 2 and keep their
// first-met order; hours 10 and 23 tie behind hour 9.
TEST_F(PatternDetectorTest, UsageCountsTopicsHoursAndDays) {
  add_row(project(), {.created_at = "2026-01-01T09:00:00.000Z", .tags = {"db", "api"}});
  add_row(project(), {.created_at = "2026-01-01T09:30:00+00:00", .tags = {"api"}});
  add_row(project(), {.created_at = "2026-01-01T23:30:00.000Z", .tags = {"db"}});
  add_row(project(), {.created_at = "2026-01-02T10:00:00.000Z", .tags = {}});
  add_row(project(), {.created_at = "2026-01-03T11:00:00.000Z", .tags = {"old"}, .decayed = true});
  add_row(project(), {.created_at = "2026-01-03T12:00:00.000Z", .tags = {"x"}, .user = "other"});

  EXPECT_EQ(
      py_dumps(detect_usage_patterns(project(), "local")),
      R"({"user_id": "local", "patterns_detected": true, )"
      R"("common_topics": [{"topic": "db", "frequency": 2}, {"topic": "api", "frequency": 2}], )"
      R"("active_hours": [{"hour": 9, "frequency": 2}, {"hour": 10, "frequency": 1}, )"
      R"({"hour": 23, "frequency": 1}], "avg_memories_per_day": 2.0, )"
      R"("total_memories_analyzed": 4, "date_range_days": 2})");
  // The empty tag list is left out of the hour pass; the rest count under their UTC hours.
  EXPECT_EQ(py_dumps(detect_time_topic_patterns(project(), "local")),
            R"({"user_id": "local", "hour_topics": {"9": [{"topic": "api", "count": 2}, )"
            R"({"topic": "db", "count": 1}], "23": [{"topic": "db", "count": 1}]}, )"
            R"("hours_with_data": 2})");
}

TEST_F(PatternDetectorTest, OnlyTheNewest200AreRead) {
  for (int i = 0; i < 250; ++i) {
    char when[40];
    std::snprintf(when, sizeof when, "2026-01-%02dT%02d:00:00.000Z", 1 + i / 24, i % 24);
    add_row(project(), {.created_at = when, .tags = {i < 50 ? "oldest" : "newer"}});
  }
  Json usage = detect_usage_patterns(project(), "local");
  EXPECT_EQ(usage["total_memories_analyzed"], 200);
  EXPECT_EQ(usage["common_topics"], Json::parse(R"([{"topic": "newer", "frequency": 200}])"));
}

TEST_F(PatternDetectorTest, MalformedRowsFailUsageButAreSkippedByTheHourPass) {
  struct Case {
    const char* raw_tags;
    const char* created_at;
  };
  for (const Case& c : {Case{"not json", "2026-01-01T09:00:00Z"}, Case{"[\"db\"]", "yesterday"}}) {
    testing::TestEngine t;
    Project& p = t.default_project();
    add_row(p, {.created_at = "2026-01-01T08:00:00Z", .tags = {"ok"}});
    add_row(p, {.created_at = c.created_at, .raw_tags = c.raw_tags});
    EXPECT_THROW(detect_usage_patterns(p, "local"), Error) << c.raw_tags;
    EXPECT_EQ(detect_time_topic_patterns(p, "local")["hour_topics"],
              Json::parse(R"({"8": [{"topic": "ok", "count": 1}]})"));
  }
}

TEST_F(PatternDetectorTest, CooccurrenceDirectedEdgesAndSharedTopics) {
  std::string api = add_row(project(), {.tags = {"api"}});
  std::string auth = add_row(project(), {.tags = {"auth"}});
  // One FOLLOWED_BY edge counts twice (it is also the pair's SAME_SESSION link); a
  // SAME_SESSION row an older version stored beside it is not counted again.
  add_edge(project(), api, auth, "FOLLOWED_BY");
  add_edge(project(), api, auth, "SAME_SESSION");
  add_edge(project(), auth, api, "RELATED_TO");  // not a co-occurrence edge
  // db/perf shared by three memories counts; cache/queue shared by two does not. The three
  // db/perf memories are topic neighbours: the second links to the first, the third to
  // both, each link pairing db with perf both ways (and queue/cache once, too few).
  for (int i = 0; i < 3; ++i) add_row(project(), {.tags = {"perf", "db"}});
  for (int i = 0; i < 2; ++i) add_row(project(), {.tags = {"queue", "cache"}});

  const std::string expected =
      R"({"user_id": "someone", "cooccurrences": [)"
      R"({"topic_a": "db", "topic_b": "perf", "count": 3}, )"
      R"({"topic_a": "perf", "topic_b": "db", "count": 3}, )"
      R"({"topic_a": "api", "topic_b": "auth", "count": 2}, )"
      R"({"topic_a": "db", "topic_b": "perf", "count": 3}], "total_pairs": 4})";
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "someone")), expected);
  // SAME_TOPIC rows written by older versions are not read: the counts stay the same.
  add_edge(project(), auth, api, "SAME_TOPIC");
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "someone")), expected);
}

// The counts as the relationship graph gave them when topic neighbours were stored as
// SAME_TOPIC rows and each FOLLOWED_BY edge had a SAME_SESSION twin: the rows are written
// (each memory to the TOPIC_NEIGHBOURS episodes of the same user before it in each of its
// topics, in store order), the join that counted them runs, and the rows are rolled back.
// The statements are the ones the detector ran before it kept counts, with equal counts
// ordered by names.
void add_legacy_session_rows(Db& db) {
  db.exec(
      "INSERT OR IGNORE INTO memory_relationships (id, source_id, target_id, relationship_type) "
      "SELECT lower(hex(randomblob(16))), source_id, target_id, 'SAME_SESSION' "
      "FROM memory_relationships WHERE relationship_type = 'FOLLOWED_BY'");
}

Json joined_cooccurrence(Project& project) {
  Db& db = project.db();
  db.exec("BEGIN");
  add_legacy_session_rows(db);
  db.run(
      "WITH placed AS (SELECT mt.rowid AS row, mt.memory_id, mt.topic_name, em.user_id, "
      "ROW_NUMBER() OVER (PARTITION BY mt.topic_name, em.user_id ORDER BY mt.rowid) AS n "
      "FROM memory_topics mt JOIN episodic_memories em ON em.id = mt.memory_id) "
      "INSERT OR IGNORE INTO memory_relationships (id, source_id, target_id, relationship_type) "
      "SELECT lower(hex(randomblob(16))), a.memory_id, b.memory_id, 'SAME_TOPIC' "
      "FROM placed a JOIN placed b ON b.topic_name = a.topic_name AND b.user_id = a.user_id "
      "AND b.n < a.n AND b.n >= a.n - ?",
      episodic::TOPIC_NEIGHBOURS);
  Json pairs = Json::array();
  auto read = [&](Statement& st) {
    while (st.step()) {
      pairs.push_back(
          Json{{"topic_a", st.text(0)}, {"topic_b", st.text(1)}, {"count", st.integer(2)}});
    }
  };
  auto directed = db.prepare(
      "SELECT ta.topic_name, tb.topic_name, COUNT(*) AS c FROM memory_relationships r "
      "JOIN memory_topics ta ON ta.memory_id = r.source_id "
      "JOIN memory_topics tb ON tb.memory_id = r.target_id "
      "WHERE r.relationship_type IN ('FOLLOWED_BY', 'SAME_SESSION', 'SAME_TOPIC') "
      "AND ta.topic_name != tb.topic_name "
      "GROUP BY ta.topic_name, tb.topic_name HAVING c >= 2 "
      "ORDER BY c DESC, ta.topic_name, tb.topic_name LIMIT 30");
  read(directed);
  auto shared = db.prepare(
      "SELECT ta.topic_name, tb.topic_name, COUNT(*) AS c FROM memory_topics ta "
      "JOIN memory_topics tb ON ta.memory_id = tb.memory_id AND ta.topic_name < tb.topic_name "
      "GROUP BY ta.topic_name, tb.topic_name HAVING c >= 3 "
      "ORDER BY c DESC, ta.topic_name, tb.topic_name LIMIT 20");
  read(shared);
  db.exec("ROLLBACK");
  const size_t total = pairs.size();
  return Json{{"user_id", "local"}, {"cooccurrences", std::move(pairs)}, {"total_pairs", total}};
}

// A generated project: sessions of related memories whose tags come from 40 topics, the
// first ones far more often than the rest; one memory in ten of another user, some without
// tags, a few topic rows of memories that are no episodes (semantic patterns), similarity
// edges that are no co-occurrence edges.
class GeneratedProject {
 public:
  explicit GeneratedProject(Project& project) : project_(project) {}
  void add(int memories) {
    for (int i = 0; i < memories; ++i) {
      Row row;
      row.user = pick(10) == 0 ? "other" : "local";
      const int tags = static_cast<int>(pick(4));  // 0 to 3
      for (int t = 0; t < tags; ++t) {
        const std::string topic = "topic" + std::to_string(pick(pick(40) + 1));
        if (std::find(row.tags.begin(), row.tags.end(), topic) == row.tags.end())
          row.tags.push_back(topic);
      }
      const std::string id = add_row(project_, row);
      if (!previous_.empty() && pick(5) != 0) add_edge(project_, previous_, id, "FOLLOWED_BY");
      if (!previous_.empty() && pick(7) == 0) add_edge(project_, id, previous_, "RELATED_TO");
      if (pick(50) == 0) {
        const std::string pattern = uuid4();
        for (const char* topic : {"topic0", "topic1", "topic2"}) {
          project_.db().run(
              "INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", pattern,
              topic);
        }
      }
      previous_ = id;
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }
  Project& project_;
  std::mt19937_64 random_{7};
  std::string previous_;
};

TEST_F(PatternDetectorTest, CooccurrenceCountsMatchTheJoinOverStoredNeighbours) {
  GeneratedProject generated(project());
  generated.add(400);
  const Json first = detect_topic_cooccurrence(project(), "local");
  EXPECT_EQ(py_dumps(first), py_dumps(joined_cooccurrence(project())));
  ASSERT_GE(first["total_pairs"].get<int64_t>(), 40);  // both lists full

  // What is stored afterwards is read in small slices on top of the earlier counts.
  generated.add(300);
  auto& counts = project().ext<TopicCooccurrence>();
  while (!counts.catch_up_slice(7)) {
  }
  const std::string expected = py_dumps(joined_cooccurrence(project()));
  EXPECT_NE(expected, py_dumps(first));
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")), expected);

  // Counted afresh (a new process), and with the SAME_SESSION and SAME_TOPIC rows of an
  // older version stored.
  project().reset_extensions();
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")), expected);
  Db& db = project().db();
  add_legacy_session_rows(db);
  db.run(
      "INSERT INTO memory_relationships (id, source_id, target_id, relationship_type) "
      "SELECT lower(hex(randomblob(16))), a.memory_id, b.memory_id, 'SAME_TOPIC' "
      "FROM memory_topics a JOIN memory_topics b ON b.topic_name = a.topic_name "
      "AND b.rowid < a.rowid AND b.memory_id != a.memory_id WHERE a.rowid % 3 = 0 "
      "GROUP BY a.memory_id, b.memory_id");
  EXPECT_GT(db.query_int("SELECT COUNT(*) FROM memory_relationships WHERE relationship_type = "
                         "'SAME_TOPIC'"),
            0);
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")), expected);
  project().reset_extensions();
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")), expected);

  // Everything removed (an annihilation by another process): counted again from nothing.
  db.exec("DELETE FROM memory_relationships; DELETE FROM memory_topics");
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")),
            R"({"user_id": "local", "cooccurrences": [], "total_pairs": 0})");
}

TEST_F(PatternDetectorTest, CooccurrenceCatchesUpInSlicesOnTheLoop) {
  GeneratedProject generated(project());
  generated.add(200);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await catch_up_cooccurrence(project());
        done = true;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "local")),
            py_dumps(joined_cooccurrence(project())));
}

}  // namespace
}  // namespace korvane::priming
