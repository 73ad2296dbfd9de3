// The upkeep job bodies shared by the daemon's scheduler and the local server: the write
// lock released between steps, and a promotion that never outlives a reset of its project.
#include "tools/upkeep_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <optional>
#include <string>

#include "annihilation/annihilator.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "crypto/master_keys.h"
#include "foundation/database.h"
#include "memory/project_reset.h"
#include "support/fake_clock.h"
#include "support/fast_keys.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::upkeep {
namespace {

namespace asio = boost::asio;
using korvane::testing::run_sync;
using korvane::testing::TestEngine;

class UpkeepJobsTest : public ::testing::Test {
 protected:
  UpkeepJobsTest() : te(korvane::testing::test_settings(), &clock) {
    testing::use_fast_key_derivation(*te.engine);
    te.default_project();
    init_global_database(*te.engine);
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
  // `topics` topics of five live memories of "local" each (topic0, topic1, ...), with
  // repeated words so a pattern has themes.
  void add_topics(Project& p, size_t topics, const std::string& tag = "m") {
    for (size_t t = 0; t < topics; ++t) {
      const std::string topic = "topic" + std::to_string(t);
      p.db().run("INSERT OR IGNORE INTO topics (name) VALUES (?)", topic);
      for (int i = 0; i < 5; ++i) {
        const std::string id = tag + "-" + topic + "-" + std::to_string(i);
        p.db().run(
            "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
            "content_hash, created_at) VALUES (?, ?, 'mvp-plaintext', ?, '2026-01-01T00:00:00')",
            id, Blob{"secret deploy plan " + topic}, id);
        p.db().run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, topic);
      }
    }
  }
  int64_t patterns(Project& p) {
    return p.db()
        .query_int("SELECT COUNT(*) FROM semantic_memories WHERE user_id = 'local'")
        .value_or(-1);
  }
  int64_t pool_rows() {
    return te.engine->get_global_db()
        .query_int("SELECT COUNT(*) FROM global_semantic_memories")
        .value_or(-1);
  }

  // Runs the promotion with a writer that takes the lock at its first release (between the
  // first and the second scan step) and does `meanwhile`.
  std::optional<promotion::PromotionResult> promote_with_writer(Project& p,
                                                                std::function<void()> meanwhile) {
    std::optional<promotion::PromotionResult> result;
    bool writer_ran = false;
    asio::co_spawn(
        te.io,
        [&]() -> asio::awaitable<void> { result = co_await run_promotion_in_steps(p, lock); },
        asio::detached);
    asio::co_spawn(
        te.io,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.lock();
          // The scan has read (and decrypted) its first topics, and written nothing.
          EXPECT_EQ(patterns(p), 0);
          meanwhile();
          writer_ran = true;
        },
        asio::detached);
    te.io.restart();
    te.io.run();
    EXPECT_TRUE(writer_ran);
    EXPECT_FALSE(lock.locked());
    return result;
  }

  korvane::testing::FakeClock clock;
  TestEngine te;
  AsyncMutex lock;
};

TEST_F(UpkeepJobsTest, WriterGetsTheLockBetweenDecayBatches) {
  Project& p = te.default_project();
  add_rows(p, 10, "2025-12-01T00:00:00+00:00");
  bool decay_done = false;
  std::optional<int64_t> decayed_when_writer_ran;
  asio::co_spawn(
      te.io,
      [&]() -> asio::awaitable<void> {
        co_await run_decay_in_batches(p, lock, 2);
        decay_done = true;
      },
      asio::detached);
  // A remember arriving while the first batch is being written.
  asio::co_spawn(
      te.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        decayed_when_writer_ran = decayed(p);
        add_rows(p, 1, "2026-01-01T00:00:00+00:00", "remembered");
      },
      asio::detached);
  te.io.restart();
  te.io.run();
  ASSERT_TRUE(decay_done);
  ASSERT_TRUE(decayed_when_writer_ran);
  EXPECT_GT(*decayed_when_writer_ran, 0);   // after the first batch ...
  EXPECT_LT(*decayed_when_writer_ran, 10);  // ... long before the last
  EXPECT_EQ(decayed(p), 10);                // the new, fresh row stays live
}

TEST_F(UpkeepJobsTest, WriterGetsTheLockBetweenPromotionSteps) {
  Project& p = te.default_project();
  // More topics than one scan step takes.
  add_topics(p, promotion::PROMOTION_SCAN_TOPICS + 2);
  std::optional<promotion::PromotionResult> result = promote_with_writer(p, [] {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->promotions_executed,
            static_cast<int64_t>(promotion::PROMOTION_SCAN_TOPICS + 2));
  EXPECT_EQ(patterns(p), result->promotions_executed);
  EXPECT_GT(pool_rows(), 0);  // confident patterns reach the global pool
  // The description is worked out on the pool before the lock; the pattern carries it.
  const std::string topic0 =
      "User frequently discusses topic0-related topics. Key themes: secret, deploy, plan, "
      "topic0.";
  EXPECT_EQ(
      std::count(result->patterns_discovered.begin(), result->patterns_discovered.end(), topic0),
      1);
  EXPECT_EQ(
      p.db()
          .query_int("SELECT COUNT(*) FROM semantic_memories WHERE pattern_description = ?", topic0)
          .value_or(-1),
      1);
}

// Candidates hold decrypted contents across releases of the lock. An annihilation in
// between must not be followed by a pattern made of the destroyed memories, here or in the
// global pool; a source removed behind the engine's back (another process on the same
// database) keeps its topic from being promoted.
TEST_F(UpkeepJobsTest, PromotionDropsWhatAResetOrARemovalMadeStale) {
  Project& p = te.default_project();
  add_topics(p, promotion::PROMOTION_SCAN_TOPICS + 2);
  std::optional<promotion::PromotionResult> result =
      promote_with_writer(p, [&] { annihilate(p, "project"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->promotions_executed, 0);
  EXPECT_EQ(patterns(p), 0);
  EXPECT_EQ(pool_rows(), 0);
  EXPECT_EQ(p.db().query_int("SELECT COUNT(*) FROM memory_relationships").value_or(-1), 0);

  add_topics(p, promotion::PROMOTION_SCAN_TOPICS + 2, "again");
  result = promote_with_writer(
      p, [&] { p.db().run("DELETE FROM episodic_memories WHERE id = 'again-topic0-3'"); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->promotions_executed,
            static_cast<int64_t>(promotion::PROMOTION_SCAN_TOPICS + 1));
  EXPECT_FALSE(promotion::topic_has_pattern(p, "local", "topic0"));
  EXPECT_TRUE(promotion::topic_has_pattern(p, "local", "topic1"));
}

// Any reset drops the work read before it, even one that leaves the rows in place (a backup
// restored over the same memories); the next check does it afresh.
TEST_F(UpkeepJobsTest, PromotionStartsAfreshAfterAReset) {
  Project& p = te.default_project();
  add_topics(p, promotion::PROMOTION_SCAN_TOPICS + 2);
  std::optional<promotion::PromotionResult> result =
      promote_with_writer(p, [&] { reset_project_state(p); });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->promotions_executed, 0);
  EXPECT_EQ(patterns(p), 0);
  EXPECT_EQ(pool_rows(), 0);

  result = run_sync(te.io, run_promotion_in_steps(p, lock));
  EXPECT_EQ(result->promotions_executed,
            static_cast<int64_t>(promotion::PROMOTION_SCAN_TOPICS + 2));
}

}  // namespace
}  // namespace korvane::upkeep
