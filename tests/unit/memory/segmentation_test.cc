#include "memory/segmentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "crypto/master_keys.h"
#include "foundation/event_bus.h"
#include "memory/episodic_store.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using testing::run_sync;
using testing::TestEngine;

constexpr int64_t kHour = int64_t{3600} * 1'000'000;
constexpr int64_t kDay = 24 * kHour;

// The fake wall clock's time: 2026-01-01T00:00:00Z.
const auto kSegmentationNow = testing::FakeClock().wall;

DateTime before_now(int64_t micros) {
  DateTime t = DateTime::from_system(kSegmentationNow);
  t.micros -= micros;
  return t;
}

TEST(ComputeSegmentTest, BandEdgesPinsAndTextForms) {
  using segmentation::TimeValue;
  struct Case {
    const char* name;
    TimeValue created;
    int64_t access_count;
    std::optional<TimeValue> last_accessed;
    const char* expected;
  };
  const Case cases[] = {
      {"89 whole days", before_now(89 * kDay), 0, std::nullopt, "active"},
      {"89 days 23 hours rounds down", before_now(90 * kDay - kHour), 0, std::nullopt, "active"},
      {"exactly 90 days", before_now(90 * kDay), 0, std::nullopt, "warm"},
      {"364 days", before_now(364 * kDay), 0, std::nullopt, "warm"},
      {"365 days", before_now(365 * kDay), 0, std::nullopt, "cold"},
      {"two years, five accesses", before_now(730 * kDay), 5, std::nullopt, "active"},
      {"two years, four accesses, used 10 days ago", before_now(730 * kDay), 4,
       TimeValue(before_now(10 * kDay)), "active"},
      {"two years, four accesses, used a year ago", before_now(730 * kDay), 4,
       TimeValue(before_now(365 * kDay)), "cold"},
      {"last access 90 days ago does not pin", before_now(200 * kDay), 0,
       TimeValue(before_now(90 * kDay)), "warm"},
      {"unreadable text counts as now", std::string("sometime"), 0, std::nullopt, "active"},
      {"text with Z and milliseconds", std::string("2025-10-03T00:00:00.000Z"), 0, std::nullopt,
       "warm"},  // exactly 90 days
      {"zone-less text is UTC", std::string("2025-10-03T00:00:01"), 0, std::nullopt, "active"},
      {"offset text read as its instant", std::string("2025-10-03T01:00:00+02:00"), 0, std::nullopt,
       "warm"},  // 2025-10-02T23:00Z: 90 days
      {"future creation", before_now(-kDay), 0, std::nullopt, "active"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segmentation::compute_segment(c.created, c.access_count, c.last_accessed, kSegmentationNow),
              c.expected)
        << c.name;
  }
}

class CascadingSearchTest : public ::testing::Test {
 protected:
  CascadingSearchTest() : te_(testing::test_settings(), &clock_) {
    testing::use_fast_key_derivation(*te_.engine);
    project_ = &te_.default_project();
  }

  // Stores a memory created `days_ago` days before now; `created_text`, when given,
  // replaces the stored created_at text.
  void add(const std::string& content, double days_ago,
           std::optional<std::string> created_text = std::nullopt) {
    EpisodicMemory m(testing::fresh_stamp(), "local", "local", content, "s1");
    m.created_at = before_now(static_cast<int64_t>(days_ago * static_cast<double>(kDay)));
    const std::string id = run_sync(te_.io, episodic::store(*project_, std::move(m)));
    if (created_text) {
      project_->db().run("UPDATE episodic_memories SET created_at = ? WHERE id = ?", *created_text,
                         id);
    }
  }

  std::vector<std::string> search(int64_t max_results, int64_t min_active) {
    segmentation::CascadeOptions options;
    options.max_results = max_results;
    options.min_active_results = min_active;
    te_.engine->ext<EventBus>().clear_events();
    auto found =
        run_sync(te_.io, segmentation::cascading_search(*project_, "notes", std::nullopt, options));
    std::vector<std::string> out;
    for (const auto& m : found) out.push_back(m.content);
    return out;
  }
  // Bands queried by the last search: one memory_queried event each.
  int bands_queried() {
    int n = 0;
    for (auto& e : te_.engine->ext<EventBus>().get_recent_events(100)) {
      if (e.value("type", "") == "memory_queried") ++n;
    }
    return n;
  }

  testing::FakeClock clock_;
  TestEngine te_;
  Project* project_;
};

TEST_F(CascadingSearchTest, StopsAtTheFirstBandWithEnoughResults) {
  add("active one", 1);
  add("active two", 2);
  add("warm one", 100);
  add("warm two", 200);
  add("cold one", 400);

  // Three active memories are enough: warm and cold are never asked.
  add("active three", 3);
  EXPECT_THAT(search(10, 3), ElementsAre("active one", "active two", "active three"));
  EXPECT_EQ(bands_queried(), 1);

  // Active + warm reach five: cold is skipped; bands stay in order.
  EXPECT_THAT(search(10, 5),
              ElementsAre("active one", "active two", "active three", "warm one", "warm two"));
  EXPECT_EQ(bands_queried(), 2);

  // Full cascade, cut to max_results.
  EXPECT_THAT(search(10, 6), ElementsAre("active one", "active two", "active three", "warm one",
                                         "warm two", "cold one"));
  EXPECT_EQ(bands_queried(), 3);
  // A band asks the episodic query for three times its share and keeps what falls inside:
  // with one place left, the three best memories overall are all active, so warm gets none.
  EXPECT_THAT(search(4, 6), ElementsAre("active one", "active two", "active three"));
}

TEST_F(CascadingSearchTest, LaterBandsAskOnlyForWhatIsMissing) {
  add("active", 1);
  for (int i = 0; i < 12; ++i) add("warm " + std::to_string(i), 100 + i);
  const auto found = search(10, 3);
  ASSERT_EQ(found.size(), 10u);  // 1 active + at most 9 warm
  EXPECT_EQ(found[0], "active");
  EXPECT_EQ(found[9], "warm 8");
}

TEST_F(CascadingSearchTest, MixedTimestampFormsFallInTheirBands) {
  // The active cut-off is 2025-10-03T00:00:00+00:00. As text, the first sorts after it and
  // the second before it; as instants the first is older and the second is on the cut-off.
  add("written with an offset, before the cut-off", 0, "2025-10-03T01:00:00+02:00");
  add("zone-less, on the cut-off", 0, "2025-10-03T00:00:00");
  add("milliseconds and Z, after the cut-off", 0, "2025-10-03T00:00:00.001Z");
  // (The episodic ranking orders by the stored text, newest first.)
  EXPECT_THAT(search(10, 1),
              ElementsAre("milliseconds and Z, after the cut-off", "zone-less, on the cut-off"));
  EXPECT_EQ(search(10, 3).back(), "written with an offset, before the cut-off");
}

}  // namespace
}  // namespace korvane
