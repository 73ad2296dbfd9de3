// The engine's project connections: bounded, closed least recently used first, never the
// default project or one in use, reopened on demand with their data.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "foundation/engine.h"
#include "foundation/project_pool.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

struct PoolFixture {
  explicit PoolFixture(size_t cap, Settings settings = {}) {
    EngineOptions o;
    o.home = tmp.path() / ".korvane";
    o.default_cwd = (tmp.path() / "workspace").string();
    o.settings = std::move(settings);
    o.clock = &clock;
    engine = std::make_unique<Engine>(std::move(o), io.get_executor());
    pool().set_limits(cap, 60);
  }
  ProjectPool& pool() { return engine->ext<ProjectPool>(); }
  std::string hash(int i) {
    char h[17];
    std::snprintf(h, sizeof h, "%016x", 0x100 + i);
    return h;
  }
  Project& open(int i) {
    Project& p = engine->project(hash(i));
    p.db();
    clock.advance(1);
    return p;
  }
  testing::TempDir tmp;
  testing::FakeClock clock;
  boost::asio::io_context io;
  std::unique_ptr<Engine> engine;
};

TEST(ProjectPoolTest, ClosesLeastRecentlyUsedButNeverDefaultOrInUse) {
  PoolFixture f(3);
  f.engine->default_project().db();
  Project& busy = f.open(0);
  ProjectUse use(busy);
  f.open(1);
  f.open(2);  // default, 0 (in use), 1, 2: over the cap by one -> 1 was closed
  EXPECT_TRUE(f.engine->default_project().db_open());
  EXPECT_TRUE(busy.db_open());
  EXPECT_FALSE(f.engine->project(f.hash(1)).db_open());
  EXPECT_TRUE(f.engine->project(f.hash(2)).db_open());
  for (int i = 3; i < 10; ++i) f.open(i);
  EXPECT_LE(f.pool().open_count(), 3u);
  EXPECT_TRUE(busy.db_open());
  EXPECT_TRUE(f.engine->default_project().db_open());
}

TEST(ProjectPoolTest, ReopensWithItsDataAndClosesIdleOnes) {
  PoolFixture f(8);
  Project& p = f.open(1);
  p.db().exec("CREATE TABLE t (v TEXT)");
  p.db().exec("INSERT INTO t VALUES ('kept')");
  f.open(2);
  f.clock.advance(30);
  f.open(3);
  f.clock.advance(40);  // 1 and 2 idle for over a minute, 3 for 40 s
  EXPECT_EQ(f.pool().close_idle(), 2u);
  EXPECT_FALSE(p.db_open());
  EXPECT_FALSE(p.initialized());
  EXPECT_TRUE(f.engine->project(f.hash(3)).db_open());
  auto st = p.db().prepare("SELECT v FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "kept");
}

// A connection maps and caches as the settings say; the pool's release listeners run for
// each connection it closes, after the close.
TEST(ProjectPoolTest, ConnectionsFollowTheSettingsAndClosesAreAnnounced) {
  Settings settings;
  settings.db_mmap_size = 1 << 20;
  settings.db_cache_size = -512;
  PoolFixture f(8, settings);
  std::vector<std::string> released;
  f.pool().on_release([&](Project& p) {
    EXPECT_FALSE(p.db_open());
    released.push_back(p.hash());
  });
  Project& p = f.open(1);
  EXPECT_EQ(p.db().query_int("PRAGMA mmap_size"), 1 << 20);
  EXPECT_EQ(p.db().query_int("PRAGMA cache_size"), -512);
  f.clock.advance(30);
  f.open(2);
  f.clock.advance(40);
  EXPECT_EQ(f.pool().close_idle(), 1u);
  EXPECT_EQ(released, std::vector<std::string>{f.hash(1)});
  EXPECT_EQ(Settings{}.db_mmap_size, 0);  // the default maps nothing
}

TEST(ProjectPoolTest, CapFollowsTheDescriptorLimit) {
  PoolFixture f(0);
  EXPECT_GE(f.pool().max_open(), 4u);
  EXPECT_LE(f.pool().max_open(), 64u);
}

}  // namespace
}  // namespace korvane
