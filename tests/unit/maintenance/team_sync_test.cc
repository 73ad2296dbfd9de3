/*
 * Tests how team_sync picks local semantic patterns to share, what a push does and returns when no
 * hub is signed in, and what pull and status answer in that state. The fixture inserts semantic
 * rows and their topics directly, runs the asynchronous push to completion on the engine's io
 * loop, and reads announced pushes back from the event bus. Pushing rewrites updated_at on the
 * rows it marks, which is how the tests see which rows were touched.
 */
#include "maintenance/team_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "foundation/event_bus.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using ::testing::UnorderedElementsAre;

class TeamSyncTest : public ::testing::Test {
 protected:
  TeamSyncTest() : t_(testing::test_settings(), &clock_) {}

  Project& project() { return t_.default_project(); }

  // Each row starts with updated_at 'before' and source_episodic_count 4; a nullopt description is
  // bound as NULL.
  void add_pattern(const std::string& id, double confidence, int clean,
                   const std::optional<std::string>& description = "a pattern",
                   std::vector<std::string> topics = {}) {
    project().db().run(
        "INSERT INTO semantic_memories (id, encrypted_content, encryption_key_ref, "
        "pattern_description, confidence_score, source_episodic_count, pii_verified_clean, "
        "updated_at) VALUES (?, x'00', 'k', ?, ?, 4, ?, 'before')",
        id, description, confidence, clean);
    for (const std::string& t : topics) {
      // OR IGNORE lets several patterns share a topic name without a duplicate-row failure.
      project().db().run("INSERT OR IGNORE INTO topics (name) VALUES (?)", t);
      project().db().run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, t);
    }
  }
  Json push(const std::string& team) {
    return testing::run_sync(t_.io, team_sync::push_patterns(project(), team));
  }
  std::vector<Json> pushed_events() {
    std::vector<Json> out;
    // Only the 100 most recent events are scanned, which is enough for the few pushes made here.
    for (const Json& e : t_.engine->ext<EventBus>().get_recent_events(100)) {
      if (e.value("type", "") == "team_patterns_pushed") out.push_back(e);
    }
    return out;
  }

  testing::FakeClock clock_;
  testing::TestEngine t_;
};

// Clean and at least 0.6 confident, most confident first, with every topic as stored (a
// comma inside a topic included) and the null defaults.
TEST_F(TeamSyncTest, SelectsCleanConfidentPatternsWithTheirTopics) {
  // Expected order is high (0.9), nulls (0.7), edge (0.6): dirty is excluded despite the top
  // confidence because it is not clean, low falls just under 0.6, and edge shows the 0.6 bound is
  // inclusive.
  add_pattern("high", 0.9, 1, "deploys go out on tuesdays", {"deploy", "release, hotfix"});
  add_pattern("edge", 0.6, 1, "edge");
  add_pattern("dirty", 0.95, 0, "has personal data", {"deploy"});
  add_pattern("low", 0.59, 1, "too unsure");
  add_pattern("nulls", 0.7, 1, std::nullopt);
  // add_pattern always writes 4, so the NULL count is set afterwards to check that it reads back
  // as 0.
  project().db().exec("UPDATE semantic_memories SET source_episodic_count = NULL WHERE id = 'nulls'");

  auto patterns = team_sync::get_shareable_patterns(project());
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0].id, "high");
  EXPECT_THAT(patterns[0].topic_tags, UnorderedElementsAre("deploy", "release, hotfix"));
  EXPECT_EQ(patterns[0].pattern, "deploys go out on tuesdays");
  EXPECT_EQ(patterns[0].source_count, 4);
  EXPECT_EQ(patterns[1].id, "nulls");
  EXPECT_EQ(patterns[1].pattern, "");
  EXPECT_EQ(patterns[1].source_count, 0);
  EXPECT_EQ(patterns[2].id, "edge");
  EXPECT_TRUE(patterns[2].topic_tags.empty());
}

TEST_F(TeamSyncTest, AtMostFiftyMostConfidentAreShared) {
  // Confidences rise from 0.6 by 0.005 per pattern, so p54 is highest and the top fifty run down
  // to p5, leaving p0 to p4 out.
  for (int i = 0; i < 55; ++i) add_pattern("p" + std::to_string(i), 0.6 + i * 0.005, 1);
  auto patterns = team_sync::get_shareable_patterns(project());
  ASSERT_EQ(patterns.size(), 50u);
  EXPECT_EQ(patterns.front().id, "p54");
  EXPECT_EQ(patterns.back().id, "p5");
  // Status applies the same fifty cap when counting shareable patterns.
  EXPECT_EQ(team_sync::get_team_status(project(), "core")["local_shareable_patterns"], 50);
}

// Signed out, nothing leaves the machine, and the answer says so instead of "pushed"; the
// patterns are still marked and the push announced, each time it is asked for.
TEST_F(TeamSyncTest, PushMarksAnnouncesAndSaysNothingWasSent) {
  // With no shareable patterns the push returns early and announces nothing.
  EXPECT_EQ(push("core"), Json({{"status", "nothing_to_share"}, {"patterns_pushed", 0}}));
  EXPECT_TRUE(pushed_events().empty());

  // 70 ASCII letters followed by 12 two-byte characters make the text longer than 80 characters,
  // so the cut lands among the multi-byte characters.
  const std::string long_text = std::string(70, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // Six clean patterns at 0.9 down to 0.85; the dirty one must neither be pushed nor have its
  // updated_at changed.
  for (int i = 0; i < 6; ++i) add_pattern("p" + std::to_string(i), 0.9 - i * 0.01, 1, long_text);
  add_pattern("dirty", 0.99, 0);

  Json first = push("core");
  // Not signed in, the push marks and counts six patterns but reports none sent.
  EXPECT_EQ(first["status"], "not_sent");
  EXPECT_EQ(first["team_id"], "core");
  EXPECT_EQ(first["patterns_pushed"], 6);
  EXPECT_EQ(first["patterns_sent"], 0);
  // The answer previews only five of the six pushed patterns, most confident first.
  ASSERT_EQ(first["patterns"].size(), 5u);
  EXPECT_EQ(first["patterns"][0]["pattern"], cp_cut(long_text, 80));
  EXPECT_EQ(first["patterns"][0]["confidence"], 0.9);
  EXPECT_THAT(first["message"].get<std::string>(),
              ::testing::HasSubstr("none left this machine"));
  // The six marked rows carry the fake clock's current time; the dirty row keeps 'before'.
  EXPECT_EQ(*project().db().query_int(
                "SELECT COUNT(*) FROM semantic_memories WHERE updated_at = '2026-01-01T00:00:00+00:00'"),
            6);
  EXPECT_EQ(*project().db().query_int(
                "SELECT COUNT(*) FROM semantic_memories WHERE id = 'dirty' AND updated_at = 'before'"),
            1);

  clock_.advance(60);
  // Marking does not remove a pattern from the shareable set, so a second push counts the same
  // six.
  EXPECT_EQ(push("core")["patterns_pushed"], 6);
  auto events = pushed_events();
  // One event per non-empty push; the earlier empty push added none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["team_id"], "core");
  EXPECT_EQ(events[0]["patterns_pushed"], 6);
  EXPECT_TRUE(events[0].contains("timestamp"));
}

TEST_F(TeamSyncTest, SignedOutPullTouchesNothingAndStatusNamesTheServer) {
  // A fresh copy of the test settings supplies the server URL that status is expected to report.
  Settings s = testing::test_settings();
  EXPECT_EQ(testing::run_sync(t_.io, team_sync::pull_patterns(project(), "core")),
            Json({{"status", "not_pulled"},
                  {"team_id", "core"},
                  {"patterns_received", 0},
                  {"patterns_merged", 0},
                  {"conflicts_resolved", 0},
                  {"message", "Not signed in to a hub; sign in with korvane login --hub URL."}}));
  add_pattern("p", 0.8, 1);
  // With one shareable pattern and no push or pull yet, both timestamps are null and the status is
  // ready.
  EXPECT_EQ(team_sync::get_team_status(project(), "default"),
            Json({{"team_id", "default"},
                  {"local_shareable_patterns", 1},
                  {"sync_server", s.team_sync_url},
                  {"last_push", nullptr},
                  {"last_pull", nullptr},
                  {"status", "ready"}}));
}

}  // namespace
}  // namespace korvane
