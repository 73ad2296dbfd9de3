// Memory upkeep at scale: a decay cycle over 10,000 and 100,000 live episodes (one commit,
// and in the scheduler's batches with the longest write-lock hold of a batch), the
// promotion check on 100,000 episodes in 1,000 topics, and cascading search against the
// plain episodic query on 100,000 episodes spread over the three bands.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/pytime.h"
#include "base/sqlite.h"
#include "crypto/encryption_engine.h"
#include "latencies.h"
#include "memory/decay_engine.h"
#include "memory/episodic_store.h"
#include "memory/promotion_engine.h"
#include "memory/segmentation.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::TestEngine;

constexpr int64_t kHour = int64_t{3600} * 1'000'000;
constexpr int64_t kDay = 24 * kHour;
constexpr int kTopics = 1000;

// `rows` live episodes (plaintext payloads: decay and the checks read no content) in
// kTopics topics; `age_span` spreads their creation evenly over that many microseconds
// before the fixed clock; with `promoted`, every topic already has its pattern.
struct Fixture {
  Fixture(int64_t rows, int64_t age_span, bool promoted) {
    te = std::make_unique<TestEngine>(testing::test_settings(), &clock);
    te->engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    project = &te->default_project();
    get_encryption_engine(*project).ensure_ready_blocking();
    Db& db = project->db();
    Transaction tx(db);
    for (int t = 0; t < kTopics; ++t) {
      db.run("INSERT INTO topics (name) VALUES (?)", "topic" + std::to_string(t));
      if (promoted) {
        const std::string sid = "pattern-" + std::to_string(t);
        db.run(
            "INSERT INTO semantic_memories (id, user_id, encrypted_content, encryption_key_ref) "
            "VALUES (?, 'local', ?, 'mvp-plaintext')",
            sid, Blob{"pattern"});
        db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", sid,
               "topic" + std::to_string(t));
      }
    }
    const DateTime now = DateTime::from_system(clock.wall);
    for (int64_t i = 0; i < rows; ++i) {
      const std::string id = "episode-" + std::to_string(i);
      DateTime created = now;
      created.micros -= rows > 1 ? age_span / rows * i : 0;
      db.run(
          "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, "
          "content_hash, topic_tags, session_id, created_at, updated_at) "
          "VALUES (?, ?, 'mvp-plaintext', ?, '[]', ?, ?, ?)",
          id, Blob{"episode " + std::to_string(i) + " about fixing the build"}, id,
          "session-" + std::to_string(i / 50), iso_format(created), iso_format(created));
      db.run("INSERT INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id,
             "topic" + std::to_string(i % kTopics));
    }
    tx.commit();
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  testing::FakeClock clock;
  std::unique_ptr<TestEngine> te;
  Project* project = nullptr;
};

Fixture& fixture(int64_t rows, int64_t age_span, bool promoted) {
  static std::map<std::tuple<int64_t, int64_t, bool>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{rows, age_span, promoted}];
  if (!slot) slot = std::make_unique<Fixture>(rows, age_span, promoted);
  return *slot;
}

// Episodes created over the last 8 hours: every one stays live, so every cycle evaluates
// and writes them all (the clock does not move between iterations).
void BM_DecayCycle(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 8 * kHour, false);
  int64_t evaluated = 0;
  for (auto _ : state) {
    evaluated = decay::run_decay_cycle(*f.project).memories_evaluated;
  }
  state.counters["evaluated"] = static_cast<double>(evaluated);
}

// The scheduler's form: batches of DECAY_BATCH_ROWS-sized transactions; the counter
// max_hold_ms is the longest batch, i.e. the longest the write lock is held at once.
void BM_DecayCycleBatched(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 8 * kHour, false);
  const auto batch = static_cast<size_t>(state.range(1));
  double max_hold_ms = 0;
  for (auto _ : state) {
    decay::DecayCycle cycle(*f.project);
    bool more = true;
    while (more) {
      const auto t0 = std::chrono::steady_clock::now();
      more = cycle.step(batch);
      max_hold_ms = std::max(
          max_hold_ms,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    benchmark::DoNotOptimize(cycle.finish());
  }
  state.counters["max_hold_ms"] = max_hold_ms;
}

// The steady state of the five-minute job: 100,000 episodes, 1,000 topics of 100, every
// topic already promoted, so the check counts topics and looks each pattern up.
void BM_PromotionCheck(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 8 * kHour, true);
  size_t found = 0;
  for (auto _ : state) {
    found = run_sync(f.te->io, promotion::check_promotion_candidates(*f.project, "local")).size();
  }
  state.counters["candidates"] = static_cast<double>(found);
}

// The scheduler's form of the same check: steps of PROMOTION_SCAN_TOPICS topics; the
// counter max_hold_ms is the longest step, i.e. the longest the write lock is held at once.
void BM_PromotionScanSteps(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 8 * kHour, true);
  double max_hold_ms = 0;
  for (auto _ : state) {
    promotion::CandidateScan scan(*f.project, "local");
    bool more = true;
    while (more) {
      const auto t0 = std::chrono::steady_clock::now();
      more = scan.step(promotion::PROMOTION_SCAN_TOPICS);
      max_hold_ms = std::max(
          max_hold_ms,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    benchmark::DoNotOptimize(scan.finish());
  }
  state.counters["max_hold_ms"] = max_hold_ms;
}

// 100,000 episodes spread evenly over two years: an eighth active, the next three eighths
// warm, half cold. Both searches ask for 10 results.
void BM_CascadingSearch(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 730 * kDay, false);
  Latencies latencies;
  size_t results = 0;
  for (auto _ : state) {
    latencies.start();
    auto got = run_sync(f.te->io, segmentation::cascading_search(*f.project, "fixing the build"));
    latencies.stop();
    results = got.size();
  }
  state.counters["results"] = static_cast<double>(results);
  latencies.report(state);
}

void BM_PlainEpisodicQuery(benchmark::State& state) {
  Fixture& f = fixture(state.range(0), 730 * kDay, false);
  Latencies latencies;
  size_t results = 0;
  for (auto _ : state) {
    latencies.start();
    auto got = run_sync(f.te->io, episodic::query(*f.project, "local", "fixing the build", 10));
    latencies.stop();
    results = got.size();
  }
  state.counters["results"] = static_cast<double>(results);
  latencies.report(state);
}

BENCHMARK(BM_DecayCycle)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecayCycleBatched)
    ->Args({100'000, static_cast<int64_t>(decay::DECAY_BATCH_ROWS)})
    ->Args({100'000, 5'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromotionCheck)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromotionScanSteps)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CascadingSearch)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEpisodicQuery)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
