// The local server's upkeep cycle: job order, failures, the write lock, and the automatic
// backup check with its marker file.
#include "mcp/upkeep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/errors.h"
#include "base/sqlite.h"
#include "crypto/master_keys.h"
#include "maintenance/backup.h"
#include "memory/promotion_engine.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/temp_home.h"
#include "tools/tool_runner.h"

namespace korvane::mcp {
namespace {

namespace asio = boost::asio;
using korvane::testing::FakeClock;
using korvane::testing::run_sync;
using korvane::testing::TestEngine;

// Fixture holding an engine on a fake clock, its default project, a rewritable environment map and
// a stub backup creator; ran_ and backups_ record what upkeep did so each test can compare.
class UpkeepTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so clock_ must stay declared before te_, which
  // takes its address, and te_ before project_, which binds to te_'s default project.
  UpkeepTest() : te_(korvane::testing::test_settings(), &clock_), project_(te_.default_project()) {
    testing::use_fast_key_derivation(*te_.engine);
    // The engine takes ownership of the environment; env_ keeps a pointer to its map so tests can
    // change settings later, valid while te_ lives.
    auto env = std::make_unique<korvane::MapEnvironment>();
    env_ = &env->values();
    te_.engine->set_service<korvane::Environment>(std::move(env));
    // Replaces the backup step with a stub that counts calls and returns backup_answer_, so tests
    // choose between a success and an error answer without writing files.
    upkeep().set_backup_creator([this](Engine&, Project&) -> asio::awaitable<Json> {
      ++backups_;
      // The backup takes the write lock for its key write only (the real creator does).
      EXPECT_FALSE(te_.engine->ext<ToolRunner>().write_lock().locked());
      co_return backup_answer_;
    });
  }
  LocalUpkeep& upkeep() { return te_.engine->ext<LocalUpkeep>(); }
  // Runs one full upkeep cycle to completion on the engine's io context.
  void cycle() { run_sync(te_.io, upkeep().run_cycle(project_)); }
  // The marker sits in the project directory; its first line is the time of the last recorded
  // backup.
  std::filesystem::path marker() { return project_.dir() / BACKUP_MARKER_FILE; }

  // A job that notes its name and whether it holds the write lock, then fails if asked.
  UpkeepJob job(std::string name, int order, bool writes, bool ends_cycle, bool fails) {
    // ran_ gets "decay locked" when the job held the write lock and plain "priming" when it did
    // not; name is captured by value so it outlives this call.
    return UpkeepJob{name, order, writes, ends_cycle,
                     [this, name, fails](Engine& engine, Project&) -> asio::awaitable<void> {
                       bool locked = engine.ext<ToolRunner>().write_lock().locked();
                       ran_.push_back(name + (locked ? " locked" : ""));
                       if (fails) throw std::runtime_error(name + " broke");
                       co_return;
                     }};
  }

  FakeClock clock_;
  TestEngine te_;
  Project& project_;
  std::map<std::string, std::string>* env_ = nullptr;  // the engine's environment
  int backups_ = 0;
  // The default answer has a backup_path and no error key, which the check records as a backup
  // made.
  Json backup_answer_ = Json{{"backup_path", "/backups/p/korvane_backup_1.enc"}};
  std::vector<std::string> ran_;
};

TEST_F(UpkeepTest, JobsRunInOrderAndFailuresEndTheCycleOnlyWhenTheySay) {
  // Jobs are added out of order; the cycle runs them by ascending order value (10, 20, 40), the
  // two writing jobs under the lock and priming without it.
  upkeep().add_job(job("priming", 40, false, false, true));
  upkeep().add_job(job("decay", 10, true, true, false));
  upkeep().add_job(job("tuning", 20, true, true, false));
  cycle();
  // The priming failure is logged and the cycle ends normally.
  EXPECT_EQ(ran_, (std::vector<std::string>{"decay locked", "tuning locked", "priming"}));
  // The lock is released after the writing jobs even though a later job failed.
  EXPECT_FALSE(te_.engine->ext<ToolRunner>().write_lock().locked());

  ran_.clear();
  // promotion at order 11 fails and ends the cycle, so tuning and priming never run.
  upkeep().add_job(job("promotion", 11, true, true, true));
  cycle();
  EXPECT_EQ(ran_, (std::vector<std::string>{"decay locked", "promotion locked"}));
  EXPECT_FALSE(te_.engine->ext<ToolRunner>().write_lock().locked());
}

TEST_F(UpkeepTest, AutomaticBackupFollowsItsSettingsAndMarker) {
  struct Case {
    std::map<std::string, std::string> env;
    bool backs_up;
  };
  // A backup runs only when the auto setting reads true in any letter case, not "yes", and a path
  // is set; an interval with surrounding spaces still parses.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"KORVANE_BACKUP_AUTO", "TRUE"}}, false},  // no path
      {{{"KORVANE_BACKUP_AUTO", "false"}, {"KORVANE_BACKUP_PATH", "/x"}}, false},
      {{{"KORVANE_BACKUP_AUTO", "yes"}, {"KORVANE_BACKUP_PATH", "/x"}}, false},
      {{{"KORVANE_BACKUP_AUTO", "TRUE"}, {"KORVANE_BACKUP_PATH", "/x"}}, true},
      {{{"KORVANE_BACKUP_AUTO", "true"}, {"KORVANE_BACKUP_PATH", "/x"},
        {"KORVANE_BACKUP_INTERVAL", " 2 "}}, true},
  };
  for (const Case& c : cases) {
    // Removing the marker for every case keeps an earlier case's backup from holding off the next.
    std::filesystem::remove(marker());
    *env_ = c.env;
    backups_ = 0;
    run_sync(te_.io, upkeep().auto_backup_check(project_));
    EXPECT_EQ(backups_, c.backs_up ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(marker()), c.backs_up);
  }

  // Within the interval no further backup; after it, one more.
  *env_ = {{"KORVANE_BACKUP_AUTO", "true"},
           {"KORVANE_BACKUP_PATH", "/x"},
           {"KORVANE_BACKUP_INTERVAL", "24"}};
  std::filesystem::remove(marker());
  backups_ = 0;
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  std::ifstream in(marker());
  std::string stamp;
  std::getline(in, stamp);
  // The stamp is the fake clock's time at the first backup, in ISO form with a UTC offset.
  EXPECT_EQ(stamp, "2026-01-01T00:00:00+00:00");
  // 23.9 hours is inside the 24-hour interval, so nothing runs; 0.2 more makes 24.1 hours and a
  // second backup follows.
  clock_.advance(23.9 * 3600);
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  EXPECT_EQ(backups_, 1);
  clock_.advance(0.2 * 3600);
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  EXPECT_EQ(backups_, 2);

  // An unreadable marker counts as none.
  std::ofstream(marker(), std::ios::trunc) << "yesterday";
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  EXPECT_EQ(backups_, 3);
}

TEST_F(UpkeepTest, BackupThatAnswersAnErrorIsNotRecordedAsDone) {
  *env_ = {{"KORVANE_BACKUP_AUTO", "true"}, {"KORVANE_BACKUP_PATH", "/x"}};
  // An answer carrying an error key leaves no marker, so the next check tries again.
  backup_answer_ = Json{{"error", "disk full"}};
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  run_sync(te_.io, upkeep().auto_backup_check(project_));
  EXPECT_EQ(backups_, 2);  // tried again at the next cycle
  EXPECT_FALSE(te_.engine->ext<ToolRunner>().write_lock().locked());
}

TEST_F(UpkeepTest, IntervalThatIsNotAWholeNumberEndsTheCycle) {
  upkeep().add_job(job("decay", 10, true, true, false));
  upkeep().add_job(job("priming", 40, false, false, false));
  // None of these parses as a whole number of hours, and the check throws ConfigError even with no
  // auto setting present.
  for (const char* interval : {"abc", "1.5", ""}) {
    SCOPED_TRACE(interval);
    *env_ = {{"KORVANE_BACKUP_INTERVAL", interval}};  // backups are off: it still fails
    EXPECT_THROW(run_sync(te_.io, upkeep().auto_backup_check(project_)), ConfigError);
    ran_.clear();
    // In a cycle the check runs after decay and before priming, and its error ends the cycle, so
    // only decay is recorded.
    cycle();
    EXPECT_EQ(ran_, (std::vector<std::string>{"decay locked"}));
  }
}

// The built-in cycle is the whole upkeep: decay, promotion, tuning, and the automatic
// backup through the backup tool, with its marker.
TEST(LocalUpkeepCycleTest, DecaysPromotesAndBacksUp) {
  // Uses the built-in jobs and the real backup creator, not the fixture's stub.
  FakeClock clock;
  TestEngine te(korvane::testing::test_settings(), &clock);
  testing::use_fast_key_derivation(*te.engine);
  auto env = std::make_unique<korvane::MapEnvironment>();
  env->values() = {{"KORVANE_BACKUP_AUTO", "true"}, {"KORVANE_BACKUP_PATH", "/x"}};
  te.engine->set_service<korvane::Environment>(std::move(env));
  Project& p = te.default_project();
  p.db().run("INSERT INTO topics (name) VALUES ('deploy')");
  // Six memories in the topic 'deploy' give promotion enough rows to find a pattern for the local
  // user; only the first row's created_at is a month older than the rest.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "m-" + std::to_string(i);
    // One old memory that has faded, five fresh ones.
    p.db().run(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
        "content_hash, created_at) VALUES (?, ?, 'mvp-plaintext', ?, ?)",
        id, Blob{"deploy with the blue green plan"}, id,
        i == 0 ? "2025-12-01T00:00:00" : "2026-01-01T00:00:00");
    p.db().run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, 'deploy')", id);
  }
  LocalUpkeep& upkeep = te.engine->ext<LocalUpkeep>();
  run_sync(te.io, upkeep.run_cycle(p));

  // Only the month-old row falls below the decay cutoff.
  EXPECT_EQ(p.db().query_int("SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 1"), 1);
  EXPECT_TRUE(promotion::topic_has_pattern(p, "local", "deploy"));
  EXPECT_EQ(p.db().query_int("SELECT COUNT(*) FROM semantic_memories WHERE id = 'ima_metrics'"), 1);
  // The real backup tool wrote one backup, and the marker records it.
  EXPECT_EQ(list_backups(p).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(p.dir() / BACKUP_MARKER_FILE));
  EXPECT_FALSE(te.engine->ext<ToolRunner>().write_lock().locked());
}

}  // namespace
}  // namespace korvane::mcp
