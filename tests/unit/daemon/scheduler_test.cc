#include "daemon/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "foundation/background_tasks.h"
#include "foundation/project_pool.h"
#include "maintenance/backup.h"
#include "memory/project_reset.h"
#include "support/fake_clock.h"
#include "support/fake_file_system.h"
#include "support/fast_keys.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::daemon {
namespace {

namespace asio = boost::asio;
using korvane::testing::run_sync;
using korvane::testing::TestEngine;
using ::testing::ElementsAre;

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : te(korvane::testing::test_settings(), &clock) {
    testing::use_fast_key_derivation(*te.engine);
    te.default_project();
  }

  // A waiting function that moves the fake clock instead of waiting, and ends the loop
  // after `max_sleeps` waits.
  Scheduler::Sleep fake_sleep(size_t max_sleeps) {
    return [this, max_sleeps](double seconds) -> asio::awaitable<bool> {
      sleeps.push_back(seconds);
      clock.advance(seconds);
      co_return sleeps.size() < max_sleeps;
    };
  }

  // A job that logs "<name>@<monotonic start>" and takes `takes` seconds.
  SchedulerJob job(const std::string& name, double interval, double takes = 0,
                   std::function<JobOutcome()> outcome = {}) {
    return {name, interval, false,
            [this, name, takes, outcome](Project*) -> asio::awaitable<JobOutcome> {
              runs.push_back(name + "@" + std::to_string(static_cast<int>(clock.mono)));
              clock.advance(takes);
              co_return outcome ? outcome() : JobOutcome::kRan;
            }};
  }

  void add_rows(Project& p, int n, const std::string& created_at, const std::string& tag = "r") {
    for (int i = 0; i < n; ++i) {
      const std::string id = tag + "-" + std::to_string(i);
      p.db().run(
          "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
          "content_hash, created_at) VALUES (?, ?, 'mvp-plaintext', ?, ?)",
          id, Blob{"x"}, id, created_at);
    }
  }
  int64_t decayed(Project& p) {
    return p.db()
        .query_int("SELECT COUNT(*) FROM episodic_memories WHERE is_decayed = 1")
        .value_or(-1);
  }

  korvane::testing::FakeClock clock;  // monotonic starts at 1000
  TestEngine te;
  AsyncMutex lock;
  std::vector<double> sleeps;
  std::vector<std::string> runs;
};

TEST_F(SchedulerTest, WarmUpThenJobsInOrderTimedFromTheirLastFinish) {
  Scheduler s(*te.engine, lock);
  s.add_job(job("decay", 300, 100));  // takes 100 s
  s.add_job(job("promotion", 300));
  s.add_job(job("daily", 86'400));  // never ran: due right after the warm-up
  run_sync(te.io, s.run(fake_sleep(14)));
  EXPECT_EQ(sleeps[0], WARMUP_DELAY);
  for (size_t i = 1; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], TICK_PAUSE);
  // Ticks at 1060, 1190, 1220, ... Decay finished at 1160, so it is due again at the first
  // tick at or after 1460; promotion, which finished at 1160 too, runs right after it.
  EXPECT_THAT(runs, ElementsAre("decay@1060", "promotion@1160", "daily@1160", "decay@1460",
                                "promotion@1560"));
  EXPECT_EQ(s.last_finish("decay"), 1560.0);
}

TEST_F(SchedulerTest, FailingJobIsRetriedAndDoesNotStopTheNextOnes) {
  Scheduler s(*te.engine, lock);
  int calls = 0;
  s.add_job(job("decay", 300, 0, [&] {
    if (++calls == 1) throw std::runtime_error("database is locked");
    return JobOutcome::kRan;
  }));
  s.add_job(job("promotion", 300));
  run_sync(te.io, s.tick());
  EXPECT_THAT(runs, ElementsAre("decay@1000", "promotion@1000"));
  EXPECT_FALSE(s.last_finish("decay"));  // a failure is not a normal finish
  clock.advance(TICK_PAUSE);
  run_sync(te.io, s.tick());
  EXPECT_THAT(runs, ElementsAre("decay@1000", "promotion@1000", "decay@1030"));
  EXPECT_EQ(s.last_finish("decay"), 1030.0);
}

TEST_F(SchedulerTest, DisabledJobIsNotRecordedAsRun) {
  Scheduler s(*te.engine, lock);
  bool enabled = false;
  s.add_job(job("pmp", 300, 0, [&] { return enabled ? JobOutcome::kRan : JobOutcome::kDisabled; }));
  run_sync(te.io, s.tick());
  EXPECT_FALSE(s.last_finish("pmp"));
  enabled = true;
  clock.advance(TICK_PAUSE);
  run_sync(te.io, s.tick());  // due at once when switched on
  EXPECT_EQ(s.last_finish("pmp"), 1030.0);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(SchedulerTest, StandardJobsDecayEveryOpenProject) {
  Project& def = te.default_project();
  Project& other = te.project("bbbbbbbbbbbbbbbb");
  add_rows(def, 3, "2025-12-01T00:00:00+00:00");
  add_rows(other, 3, "2025-12-01T00:00:00+00:00");
  Scheduler s(*te.engine, lock);
  s.add_standard_jobs();
  run_sync(te.io, s.tick());
  EXPECT_EQ(decayed(def), 3);
  EXPECT_EQ(decayed(other), 3);
  for (const char* name : {"decay", "promotion"}) {
    EXPECT_TRUE(s.last_finish(name, def.hash())) << name;
    EXPECT_TRUE(s.last_finish(name, other.hash())) << name;
  }
  EXPECT_TRUE(s.last_finish("ima"));
  EXPECT_FALSE(lock.locked());
}

// A project whose connection was closed for idleness is still decayed: the scheduler keeps
// every project opened since start-up and opens it again for its jobs; one whose database
// was removed meanwhile is not brought back.
TEST_F(SchedulerTest, IdleProjectStillDecays) {
  Project& other = te.project("bbbbbbbbbbbbbbbb");
  Project& removed = te.project("cccccccccccccccc");
  Scheduler s(*te.engine, lock);
  s.add_standard_jobs();
  run_sync(te.io, s.tick());
  ASSERT_TRUE(s.last_finish("decay", other.hash()));

  add_rows(other, 3, "2025-12-01T00:00:00+00:00");
  // Idle past the pool's idle time: the connections close.
  clock.advance(DECAY_INTERVAL);
  te.engine->ext<ProjectPool>().set_limits(0, 1);
  ASSERT_EQ(te.engine->ext<ProjectPool>().close_idle(), 2u);
  ASSERT_FALSE(other.initialized());
  const std::filesystem::path removed_dir = te.engine->projects_dir() / removed.hash();
  std::filesystem::remove_all(removed_dir);

  run_sync(te.io, s.tick());
  EXPECT_EQ(s.last_finish("decay", other.hash()), clock.mono);
  EXPECT_EQ(decayed(other), 3);
  EXPECT_FALSE(std::filesystem::exists(removed_dir));
  EXPECT_FALSE(lock.locked());
}

// The daily backup: due at once after the warm-up (it never ran), then again a day after it
// finished; it runs korvane_backup's create on the default project and logs the outcome.
TEST_F(SchedulerTest, BackupJobBacksUpTheDefaultProjectDaily) {
  korvane::testing::LogCapture log("korvane_daemon.scheduler");
  Project& def = te.default_project();
  Scheduler s(*te.engine, lock);
  s.add_standard_jobs();
  run_sync(te.io, s.tick());
  EXPECT_EQ(list_backups(def).size(), 1u);
  EXPECT_EQ(s.last_finish("backup"), 1000.0);
  EXPECT_EQ(log.count("info Auto-backup complete"), 1);
  clock.advance(BACKUP_INTERVAL - 1);
  run_sync(te.io, s.tick());
  EXPECT_EQ(list_backups(def).size(), 1u);
  clock.advance(1);
  run_sync(te.io, s.tick());
  EXPECT_EQ(list_backups(def).size(), 2u);
  EXPECT_FALSE(lock.locked());
}

// A backup that answers an error object is a failure in the log, not "complete"; the job
// contains it, so the tick goes on and the job counts as run.
TEST_F(SchedulerTest, FailedBackupIsLoggedAsAFailure) {
  korvane::testing::LogCapture log("korvane_daemon.scheduler");
  RealFileSystem real;
  auto files = std::make_unique<korvane::testing::FailingFileSystem>(real);
  files->fail("rename", ".korvane.bak", 0);  // the sealed file never takes its name
  te.engine->set_service<FileSystem>(std::move(files));
  Scheduler s(*te.engine, lock);
  s.add_standard_jobs();
  run_sync(te.io, s.tick());
  EXPECT_EQ(log.count("warning Auto-backup failed: Backup failed: "), 1) << log.text();
  EXPECT_EQ(log.count("Auto-backup complete"), 0);
  EXPECT_TRUE(list_backups(te.default_project()).empty());
  EXPECT_FALSE(lock.locked());
}

// The backup waits for a writing tool that holds the lock.
TEST_F(SchedulerTest, BackupWaitsForTheWriteLock) {
  Project& def = te.default_project();
  run_sync(te.io, ensure_ready(def));
  std::optional<size_t> backups_while_held;
  bool backup_done = false;
  asio::co_spawn(
      te.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        // A writing tool at work: the loop runs the job up to its wait meanwhile.
        for (int i = 0; i < 20; ++i) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        backups_while_held = list_backups(def).size();
      },
      asio::detached);
  asio::co_spawn(
      te.io,
      [&]() -> asio::awaitable<void> {
        co_await Scheduler::run_backup_job(*te.engine, lock);
        backup_done = true;
      },
      asio::detached);
  te.io.restart();
  te.io.run();
  ASSERT_TRUE(backup_done);
  EXPECT_EQ(backups_while_held, 0u);
  EXPECT_EQ(list_backups(def).size(), 1u);
}

// The backup job copies and encrypts without the write lock and takes it only for its key
// and its final check. A reset of the project (a restore, an annihilation) while it was
// waiting for the lock fails the backup and leaves neither file nor key behind: its copy
// may hold destroyed data, and its key may be missing from the restored database. Stage 1:
// the reset comes before the key is written; stage 2: before the backup takes its name.
TEST_F(SchedulerTest, BackupDroppedWhenTheProjectIsResetMeanwhile) {
  for (int stage : {1, 2}) {
    SCOPED_TRACE(stage);
    korvane::testing::LogCapture log("korvane_daemon.scheduler");
    Project& def = te.default_project();
    run_sync(te.io, ensure_ready(def));
    auto backup_keys = [&] {
      return def.db()
          .query_int("SELECT COUNT(*) FROM encryption_keys WHERE purpose = 'backup'")
          .value_or(-1);
    };
    const int64_t keys_before = backup_keys();
    bool reset_done = false, backup_done = false;
    asio::co_spawn(
        te.io,
        [&]() -> asio::awaitable<void> {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          auto wait_for_backup = [&]() -> asio::awaitable<void> {
            while (lock.waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          };
          auto guard = co_await lock.lock();
          co_await wait_for_backup();
          if (stage == 2) {
            // Let the key be written, then hold the lock again before the final check.
            guard.release();
            guard = co_await lock.lock();
            co_await wait_for_backup();
          }
          reset_project_state(def);
          reset_done = true;
        },
        asio::detached);
    asio::co_spawn(
        te.io,
        [&]() -> asio::awaitable<void> {
          co_await Scheduler::run_backup_job(*te.engine, lock);
          backup_done = true;
        },
        asio::detached);
    te.io.restart();
    te.io.run();
    ASSERT_TRUE(reset_done);
    ASSERT_TRUE(backup_done);
    EXPECT_EQ(log.count("warning Auto-backup failed: Backup failed: the project's memory was "
                        "reset while the backup was made"),
              1)
        << log.text();
    EXPECT_TRUE(list_backups(def).empty());
    EXPECT_EQ(backup_keys(), keys_before);
    EXPECT_FALSE(lock.locked());
  }
}

TEST_F(SchedulerTest, BackgroundTaskStopsDuringTheWarmUp) {
  Scheduler s(*te.engine, lock);  // real timers
  s.add_job(job("decay", 300));
  s.start();
  EXPECT_TRUE(engine_tasks(*te.engine).running("scheduler"));
  run_sync(te.io, stop_background_work(*te.engine));
  EXPECT_FALSE(engine_tasks(*te.engine).running("scheduler"));
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace korvane::daemon
