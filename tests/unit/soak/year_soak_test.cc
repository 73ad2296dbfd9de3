#include "year_soak.h"

#include <gtest/gtest.h>

namespace korvane::soak {
namespace {

// 2,000 remembers over the simulated year, through the tool path, with the scheduler's
// jobs on the same clock. Only what does not depend on the machine's speed is checked.
TEST(YearSoakTest, AYearOfUseAtASmallSize) {
  SoakOptions options;
  options.memories = 2'000;
  const SoakResult r = run_year(options);
  std::printf("%s", format_summary(r).c_str());

  ASSERT_EQ(r.months.size(), 12u);
  EXPECT_EQ(r.stored + r.merged + r.skipped, options.memories);
  EXPECT_EQ(r.failed, 0);
  // Every job ran, many times over the year.
  EXPECT_GT(r.decay_runs, 12);
  EXPECT_GT(r.promotion_runs, 12);
  EXPECT_GT(r.tuning_runs, 12);
  EXPECT_GT(r.priming_runs, 12);
  EXPECT_GT(r.decayed, 0);
  EXPECT_GT(r.promoted, 0);
  // A backup at most every 30 simulated days (a job runs at the first tick after its
  // interval, and the year has weeks without sessions), each leaving its files.
  EXPECT_GE(r.backup_runs, 6);
  EXPECT_GT(r.backup_files, 0);
  // Each month saw the jobs hold the loop and the write lock, and the resident size split.
  for (const MonthReport& m : r.months) {
    EXPECT_FALSE(m.loop_hold_job.empty()) << format_month(m);
    EXPECT_FALSE(m.lock_hold_job.empty()) << format_month(m);
    EXPECT_GT(m.rss_anon_bytes, 0) << format_month(m);
    EXPECT_GT(m.rss_file_bytes, 0) << format_month(m);
  }
  // The planted facts were stored, and found when asked soon after.
  EXPECT_EQ(r.planted_stored, options.planted_facts);
  EXPECT_EQ(r.fresh_asked, options.planted_facts);
  EXPECT_GE(r.fresh_found, r.fresh_asked * 9 / 10);
  EXPECT_EQ(r.year_asked, options.planted_facts);
  // And still found a year later, long after decay took them off the live lists.
  EXPECT_GE(r.year_found * 100, r.year_asked * 95);
  // The files hold together.
  EXPECT_TRUE(r.integrity_ok);
  EXPECT_TRUE(r.ledger_ok);
  EXPECT_GT(r.receipts, options.memories);
  // Bytes on disk per memory, the write-ahead log included, once the project holds enough
  // memories for the tables' fixed pages not to count: 2.7 to 2.9 KB here with the compact
  // receipts (3.4 to 3.6 KB before; the goal is 3 KB; docs/performance.md has what the rest
  // is made of). Stored SAME_TOPIC rows took 26.5 KB per memory at this size.
  for (const MonthReport& m : r.months) {
    if (m.stored_memories >= 1'000) {
      EXPECT_LE(m.bytes_per_memory, 3.75 * 1024) << format_month(m);
    }
  }
  EXPECT_LE(r.bytes_per_memory, 3.75 * 1024);
}

}  // namespace
}  // namespace korvane::soak
