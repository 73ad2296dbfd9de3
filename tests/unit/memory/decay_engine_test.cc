/*
 * Tests the relevance curve and the decay cycle over episodic memories. calculate_relevance is
 * checked against closed forms: stability times e^(-rate·hours), with an age floor of 0.001 hours,
 * plus an access bonus, clamped at 1. The fixture warps the engine clock 24 hours past the fake
 * clock so that kNow matches it. add inserts rows, while rows and decay_events read back stored
 * scores and bus events. The cycle tests cover counts, stored scores, events, per-user filtering,
 * rows with unreadable times, batching through DecayCycle and reinforcement.
 */
#include "memory/decay_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/sqlite.h"
#include "foundation/event_bus.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::TestEngine;

// Microseconds in one hour, the unit of DateTime's micros field.
constexpr int64_t kHourMicros = 3'600'000'000;

// Engine-clock "now" of the fixtures: the fake wall clock plus a 24-hour warp.
const DateTime kNow = *parse_iso("2026-01-02T00:00:00+00:00");

// Fractional hours go through a double and truncate toward zero; a negative value gives a time
// after kNow, as in the created-in-the-future case.
DateTime hours_before_now(double hours) {
  DateTime t = kNow;
  t.micros -= static_cast<int64_t>(hours * static_cast<double>(kHourMicros));
  return t;
}

TEST(CalculateRelevanceTest, CurveBonusAndClamps) {
  struct Case {
    const char* name;
    double created_hours_ago;
    double stability;
    double rate;
    int64_t access_count;
    std::optional<double> accessed_hours_ago;
    double expected;
  };
  // Expected values follow stability·e^(-rate·age) plus 0.2·access_count·e^(-0.05·hours since
  // access), clamped to 1, with both ages floored at 0.001 hours; a count without last_accessed
  // adds nothing. For example, one day at stability 1.2 with two accesses ten hours ago gives
  // 1.2·e^(-2.4) + 0.4·e^(-0.5).
  const Case cases[] = {
      {"fresh (the age floor: e^-0.0001, below the ceiling)", 0.0, 1.0, 0.1, 0, std::nullopt,
       std::exp(-0.0001)},
      {"fresh, low stability (age floor)", 0.0, 0.5, 0.1, 0, std::nullopt,
       0.5 * std::exp(-0.1 * 0.001)},
      {"created in the future counts as the floor", -5.0, 0.5, 0.1, 0, std::nullopt,
       0.5 * std::exp(-0.1 * 0.001)},
      {"one hour", 1.0, 1.0, 0.1, 0, std::nullopt, std::exp(-0.1)},
      {"ten hours", 10.0, 1.0, 0.1, 0, std::nullopt, 0.36787944117144233},
      {"one day", 24.0, 1.0, 0.1, 0, std::nullopt, 0.09071795328941251},
      {"thirty days", 720.0, 1.0, 0.1, 0, std::nullopt, std::exp(-72.0)},
      {"one day, two accesses", 24.0, 1.2, 0.1, 2, 10.0,
       1.2 * std::exp(-2.4) + 0.4 * std::exp(-0.5)},
      {"accesses without last_accessed give no bonus", 10.0, 1.0, 0.1, 3, std::nullopt,
       std::exp(-1.0)},
      {"many recent accesses clamp at 1", 720.0, 1.0, 0.1, 20, 1.0, 1.0},
      {"high stability clamps at 1", 2.0, 3.0, 0.1, 0, std::nullopt, 1.0},
      {"access just now uses the age floor", 720.0, 1.0, 0.1, 1, 0.0,
       std::exp(-72.0) + 0.2 * std::exp(-0.05 * 0.001)},
  };
  for (const auto& c : cases) {
    std::optional<DateTime> accessed;
    if (c.accessed_hours_ago) accessed = hours_before_now(*c.accessed_hours_ago);
    const double got =
        decay::calculate_relevance(hours_before_now(c.created_hours_ago), c.stability, c.rate,
                                   c.access_count, accessed, kNow.to_system());
    EXPECT_NEAR(got, c.expected, 1e-12) << c.name;
  }
  // The documented example: 0.1089 + 0.2426.
  EXPECT_NEAR(decay::calculate_relevance(hours_before_now(24), 1.2, 0.1, 2, hours_before_now(10),
                                         kNow.to_system()),
              0.3515, 5e-5);
}

class DecayEngineTest : public ::testing::Test {
 protected:
  DecayEngineTest() : te_(testing::test_settings(), &clock_) {
    // The 24-hour warp puts the engine clock a day past the fake wall clock; kNow and every ago()
    // value assume it.
    te_.engine->engine_clock().time_warp(24);
    project_ = &te_.default_project();
  }

  Db& db() { return project_->db(); }

  // Positional fields for the aggregate initializers in add_fixture: created_at, access_count,
  // last_accessed, relevance, stability, decayed, user. A nullopt relevance stores NULL.
  struct Row {
    std::string created_at;
    int64_t access_count = 0;
    std::optional<std::string> last_accessed{};
    std::optional<double> relevance = 1.0;
    double stability = 1.0;
    bool decayed = false;
    std::string user = "local";
  };
  void add(const std::string& id, const Row& r) {
    db().run(
        "INSERT INTO episodic_memories (id, user_id, encrypted_content, encryption_key_ref, "
        "content_hash, created_at, access_count, last_accessed, relevance_score, stability, "
        "is_decayed) VALUES (?, ?, ?, 'mvp-plaintext', ?, ?, ?, ?, ?, ?, ?)",
        id, r.user, Blob{"secret content " + id}, "h" + id, r.created_at, r.access_count,
        r.last_accessed, r.relevance, r.stability, r.decayed ? 1 : 0);
  }
  // Writes times in the engine's own ISO form.
  static std::string ago(double hours) { return iso_format(hours_before_now(hours)); }

  // The fixture of the cycle tests, with created_at in the engine's, SQLite's and the
  // zone-less text forms.
  void add_fixture() {
    // e is already decayed, f starts at 0.99 rather than 1.0, and g belongs to another user with a
    // NULL score.
    add("a-1h", {ago(1)});
    add("b-10h", {"2026-01-01T14:00:00"});       // zone-less, 10 hours before now
    add("c-24h", {"2026-01-01T00:00:00.000Z"});  // SQLite's default form
    add("d-40h", {ago(40)});
    add("e-old-decayed", {ago(100), 0, std::nullopt, 0.12, 1.0, true});
    add("f-steady", {ago(0.2), 0, std::nullopt, 0.99});
    add("g-other-user", {ago(10), 0, std::nullopt, std::nullopt, 1.0, false, "someone"});
  }

  struct Stored {
    double relevance;
    int64_t decayed;
    std::string updated_at;
  };
  // Reads every row, whatever its user, so tests can see rows the cycle must leave alone.
  std::map<std::string, Stored> rows() {
    std::map<std::string, Stored> out;
    auto st =
        db().prepare("SELECT id, relevance_score, is_decayed, updated_at FROM episodic_memories");
    while (st.step()) out[st.text(0)] = {st.real(1), st.integer(2), st.text(3)};
    return out;
  }
  std::vector<Json> decay_events() {
    std::vector<Json> out;
    // Only the 100 most recent bus events are scanned, more than these fixtures produce.
    for (auto& e : te_.engine->ext<EventBus>().get_recent_events(100)) {
      if (e.value("type", "") != "decay_event") continue;
      e.erase("_timestamp");  // the bus's own bookkeeping
      e.erase("_channel");
      out.push_back(e);
    }
    return out;
  }

  testing::FakeClock clock_;
  TestEngine te_;
  Project* project_;
};

TEST_F(DecayEngineTest, CycleWritesScoresCountsAndEventsWithOneTime) {
  add_fixture();
  const auto result = decay::run_decay_cycle(*project_);

  // Each expected score is e^(-0.1·hours) at stability 1: a at 1 h, b and g at 10 h, c at 24 h, d
  // at 40 h, f at 0.2 h.
  const double a = std::exp(-0.1), b = std::exp(-1.0), c = std::exp(-2.4), d = std::exp(-4.0);
  const double f = std::exp(-0.02), g = std::exp(-1.0);
  // e is already decayed and not counted, so six of the seven rows are evaluated.
  EXPECT_EQ(result.memories_evaluated, 6);
  EXPECT_EQ(result.memories_decayed, 2);   // c (0.0907), d (0.0183)
  EXPECT_EQ(result.memories_archived, 1);  // d
  EXPECT_EQ(result.memories_reinforced, 0);
  // The six scores sum to about 2.7298, so the mean is about 0.45497, rounded to four places as
  // 0.455.
  EXPECT_EQ(result.avg_relevance, py_round((a + b + c + d + f + g) / 6, 4));
  EXPECT_EQ(py_dumps(result.to_json()),
            "{\"memories_evaluated\": 6, \"memories_decayed\": 2, \"memories_archived\": 1, "
            "\"memories_reinforced\": 0, \"avg_relevance\": 0.455}");

  auto stored = rows();
  const std::string warped_now = "2026-01-02T00:00:00+00:00";
  EXPECT_NEAR(stored["a-1h"].relevance, a, 1e-12);
  EXPECT_NEAR(stored["b-10h"].relevance, b, 1e-12);
  EXPECT_NEAR(stored["c-24h"].relevance, c, 1e-12);
  EXPECT_EQ(stored["c-24h"].decayed, 1);
  EXPECT_EQ(stored["d-40h"].decayed, 1);
  EXPECT_EQ(stored["a-1h"].decayed, 0);
  // Each updated row gets the warped engine time, one instant for the whole cycle.
  EXPECT_EQ(stored["d-40h"].updated_at, warped_now);
  // An already decayed memory is never evaluated again.
  EXPECT_DOUBLE_EQ(stored["e-old-decayed"].relevance, 0.12);
  EXPECT_NE(stored["e-old-decayed"].updated_at, warped_now);

  // Events for rows that decayed or moved by more than 0.05; f moved by 0.0098.
  std::map<std::string, Json> events;
  // a, b, c, d and g each decayed or moved from 1.0 by more than 0.05, giving five events.
  for (auto& e : decay_events()) events[e["memory_id"].get<std::string>()] = e;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_FALSE(events.count("f-steady"));
  EXPECT_EQ(py_dumps(events["c-24h"]),
            "{\"type\": \"decay_event\", \"memory_id\": \"c-24h\", \"old_score\": 1.0, "
            "\"new_score\": 0.0907, \"decayed\": true, \"timestamp\": \"" +
                warped_now + "\"}");
  EXPECT_EQ(events["g-other-user"]["old_score"], 1.0);  // NULL reads as 1.0
  EXPECT_EQ(events["a-1h"]["decayed"], false);
}

TEST_F(DecayEngineTest, UserFilterAndEmptyTable) {
  EXPECT_EQ(py_dumps(decay::run_decay_cycle(*project_).to_json()),
            "{\"memories_evaluated\": 0, \"memories_decayed\": 0, \"memories_archived\": 0, "
            "\"memories_reinforced\": 0, \"avg_relevance\": 0.0}");
  add_fixture();
  // Only g-other-user belongs to "someone"; its score e^(-1) rounds to 0.3679.
  const auto result = decay::run_decay_cycle(*project_, std::string("someone"));
  EXPECT_EQ(result.memories_evaluated, 1);
  EXPECT_EQ(result.avg_relevance, 0.3679);
  EXPECT_DOUBLE_EQ(rows()["a-1h"].relevance, 1.0);  // another user's row is untouched
}

TEST_F(DecayEngineTest, UnreadableTimestampRowIsSkippedWhileOthersDecay) {
  add("bad-created", {"last tuesday"});
  // This row's created_at is readable but its last_accessed is not, which is enough for it to be
  // skipped too.
  add("bad-accessed", {ago(1), 2, std::string("soon")});
  add("good", {ago(24)});
  const auto before = rows();
  const auto result = decay::run_decay_cycle(*project_);
  EXPECT_EQ(result.memories_evaluated, 1);
  // Skipped rows are counted apart from evaluated ones and keep their decayed flag and updated_at.
  EXPECT_EQ(result.memories_skipped, 2);
  EXPECT_EQ(result.memories_decayed, 1);
  auto after = rows();
  EXPECT_EQ(after["good"].decayed, 1);
  for (const char* id : {"bad-created", "bad-accessed"}) {
    EXPECT_EQ(after[id].decayed, 0) << id;
    EXPECT_EQ(after[id].updated_at, before.at(id).updated_at) << id;
  }
}

TEST_F(DecayEngineTest, BatchedCycleMatchesOneCommitCycle) {
  add_fixture();
  add("bad", {"not a time"});
  // The fourth step call handles the last row and returns false, so the loop counts three.
  decay::DecayCycle cycle(*project_);
  int batches = 0;
  while (cycle.step(2)) ++batches;
  EXPECT_EQ(batches, 3);  // 7 live rows: three full batches of 2, then one of 1
  const auto batched = cycle.finish();
  const auto batched_rows = rows();

  // A second project gets the same rows so the one-commit cycle can be compared with the batched
  // one, score for score with exact equality.
  project_ = &te_.project("bbbbbbbbbbbbbbbb");
  add_fixture();
  add("bad", {"not a time"});
  const auto single = decay::run_decay_cycle(*project_);
  EXPECT_EQ(py_dumps(batched.to_json()), py_dumps(single.to_json()));
  EXPECT_EQ(batched.memories_skipped, single.memories_skipped);
  const auto single_rows = rows();
  for (const auto& [id, r] : single_rows) {
    EXPECT_EQ(batched_rows.at(id).relevance, r.relevance) << id;
    EXPECT_EQ(batched_rows.at(id).decayed, r.decayed) << id;
  }
}

TEST_F(DecayEngineTest, ReinforceIsStrongAndDecayIsOneWay) {
  // Stability starts at 2.9 so that one reinforcement reaches the cap.
  add("m", {ago(1), 0, std::nullopt, 1.0, 2.9});
  decay::reinforce(*project_, "m");
  {
    auto st = db().prepare(
        "SELECT access_count, last_accessed, stability FROM episodic_memories WHERE id = 'm'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 1);
    EXPECT_EQ(st.text(1), "2026-01-02T00:00:00+00:00");  // the engine clock
    EXPECT_DOUBLE_EQ(st.real(2), 3.0);                   // capped
  }
  decay::reinforce(*project_, "missing");  // changes nothing, no error

  // At 30 hours the score e^(-3) ≈ 0.0498 is below c's 0.0907, so this row decays.
  add("gone", {ago(30)});
  decay::run_decay_cycle(*project_);
  ASSERT_EQ(rows()["gone"].decayed, 1);
  // Fifty fresh accesses would clamp the score at 1, but decayed rows are never evaluated again,
  // so the flag stays set.
  db().run("UPDATE episodic_memories SET access_count = 50, last_accessed = ? WHERE id = 'gone'",
           ago(0));
  decay::run_decay_cycle(*project_);
  EXPECT_EQ(rows()["gone"].decayed, 1);
}

}  // namespace
}  // namespace korvane
