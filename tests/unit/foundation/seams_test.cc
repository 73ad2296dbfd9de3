/*
 * Checks that the engine's helpers for time, environment, files and UUIDs use whatever service is
 * installed on the engine, and the process's own pieces otherwise.
 */
#include "foundation/seams.h"

#include <gtest/gtest.h>

#include "foundation/events.h"
#include "support/fake_clock.h"
#include "support/fake_random.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

TEST(SeamsTest, InstalledServicesReplaceTheRealOnes) {
  testing::FakeClock clock;
  testing::TestEngine t({}, &clock);
  Engine& e = *t.engine;
  EXPECT_EQ(engine_now_iso(e), "2026-01-01T00:00:00+00:00");
  clock.advance(1.5);
  // Fractional seconds print with six digits.
  EXPECT_EQ(engine_now_iso(e), "2026-01-01T00:00:01.500000+00:00");

  // Without services: the process's own pieces.
  EXPECT_NE(dynamic_cast<const ProcessEnvironment*>(&engine_env(e)), nullptr);
  EXPECT_NE(dynamic_cast<RealFileSystem*>(&engine_files(e)), nullptr);
  EXPECT_NE(engine_uuid4(e), engine_uuid4(e));

  e.set_service<Environment>(std::make_unique<MapEnvironment>(
      std::map<std::string, std::string>{{"HOME", "/nowhere"}, {"EMPTY", ""}}));
  EXPECT_EQ(engine_env(e).get("HOME"), "/nowhere");
  EXPECT_FALSE(engine_env(e).get("PATH").has_value());  // the real environment stays out
  // An empty value counts as absent, so get_or returns the fallback.
  EXPECT_EQ(engine_env(e).get_or("EMPTY", "fallback"), "fallback");

  e.set_service<Random>(std::make_unique<testing::CountingRandom>());
  // The version 4 bits are set on the fake's bytes: 0x06 at byte six becomes 0x46, and 0x08 at
  // byte eight becomes 0x88.
  EXPECT_EQ(engine_uuid4(e), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(engine_uuid4(e), "10111213-1415-4617-9819-1a1b1c1d1e1f");
}

}  // namespace
}  // namespace korvane
