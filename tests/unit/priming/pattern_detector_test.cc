#include "priming/pattern_detector.h"

#include <gtest/gtest.h>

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
  add_edge(project(), api, auth, "FOLLOWED_BY");
  add_edge(project(), api, auth, "SAME_SESSION");
  add_edge(project(), auth, api, "RELATED_TO");  // not a co-occurrence edge
  // db/perf shared by three memories counts; cache/queue shared by two does not.
  for (int i = 0; i < 3; ++i) add_row(project(), {.tags = {"perf", "db"}});
  for (int i = 0; i < 2; ++i) add_row(project(), {.tags = {"queue", "cache"}});

  EXPECT_EQ(py_dumps(detect_topic_cooccurrence(project(), "someone")),
            R"({"user_id": "someone", "cooccurrences": [)"
            R"({"topic_a": "api", "topic_b": "auth", "count": 2}, )"
            R"({"topic_a": "db", "topic_b": "perf", "count": 3}], "total_pairs": 2})");
}

}  // namespace
}  // namespace korvane::priming
