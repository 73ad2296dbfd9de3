/*
 * Checks load_settings, which builds Settings from a map of variable names to text plus a working
 * directory, and checks EngineClock's time warp. Names match the KORVANE_ prefix in any case, and
 * values are trimmed and converted per field. A value that does not convert raises ConfigError
 * naming the variable.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "korvane_version.h"
#include "support/fake_clock.h"

namespace korvane {
namespace {

TEST(SettingsTest, DefaultsWithoutEnvironment) {
  Settings s = load_settings({}, "/w");
  EXPECT_EQ(s.project_cwd, "/w");
  EXPECT_EQ(s.app_version, KORVANE_VERSION);
  EXPECT_EQ(s.working_memory_default_ttl, 1800);
  EXPECT_DOUBLE_EQ(s.decay_threshold, 0.15);
  EXPECT_TRUE(s.pmp_enabled);
  EXPECT_EQ(s.inheritance_max_global_results, 5);
}

TEST(SettingsTest, OverridesMatchNamesInAnyCase) {
  // Other prefixes are ignored, so OTHER_PMP_ENABLED changes nothing.
  Settings s = load_settings({{"korvane_PMP_enabled", "false"},
                              {"KORVANE_DECAY_THRESHOLD", " 0.25 "},
                              {"Korvane_Promotion_Min_Count", "7"},
                              {"KORVANE_APP_VERSION", "9.9"},
                              {"OTHER_PMP_ENABLED", "0"}},
                             "/w");
  EXPECT_FALSE(s.pmp_enabled);
  // Surrounding spaces are trimmed before conversion.
  EXPECT_DOUBLE_EQ(s.decay_threshold, 0.25);
  EXPECT_EQ(s.promotion_min_count, 7);
  EXPECT_EQ(s.app_version, "9.9");
  EXPECT_TRUE(s.pmp_background_prime);  // untouched
  EXPECT_EQ(load_settings(
                {{"KORVANE_DB_MMAP_SIZE", "268435456"}, {"KORVANE_DB_CACHE_SIZE", "-1024"}}, "/w")
                .db_mmap_size,
            268435456);
}

TEST(SettingsTest, BooleanForms) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {{"true", true}, {"1", true}, {"YES", true}, {"on", true},
               {"False", false}, {"0", false}, {"no", false}, {"off", false}};
  for (const auto& c : cases) {
    // Each true and false word is accepted in any case.
    EXPECT_EQ(load_settings({{"KORVANE_TELEMETRY_ENABLED", c.text}}, "/").telemetry_enabled, c.value)
        << c.text;
  }
}

TEST(SettingsTest, UnconvertibleValueNamesVariable) {
  // A trailing unit, an empty string and hex notation are all refused.
  const std::pair<const char*, const char*> bad[] = {{"KORVANE_PMP_ENABLED", "maybe"},
                                                     {"KORVANE_PMP_CACHE_TTL", "12s"},
                                                     {"KORVANE_PMP_CACHE_TTL", ""},
                                                     {"KORVANE_DECAY_THRESHOLD", "low"},
                                                     {"KORVANE_DECAY_THRESHOLD", "0x10"}};
  for (const auto& [name, value] : bad) {
    try {
      load_settings({{name, value}}, "/");
      // Reaching here means the bad value was accepted.
      ADD_FAILURE() << name << "=" << value << " accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(EngineClockTest, WarpAccumulatesAndResets) {
  testing::FakeClock fake;
  EngineClock clock(fake);
  auto real = fake.wall_now();
  // Warps add up: 48 then -12 hours leaves the clock 36 hours ahead of the fake's wall time.
  clock.time_warp(48);
  clock.time_warp(-12);
  EXPECT_EQ(clock.get_current_time() - real, std::chrono::hours(36));
  // Reset drops the whole offset.
  clock.reset_time();
  EXPECT_EQ(clock.get_current_time(), real);
}

}  // namespace
}  // namespace korvane
