// Maintenance at scale, in-process on projects of encrypted episodes: annihilation of a
// 10,000-episode project (a writing tool: the write lock is held for the whole call, so
// its wall time is the lock time), backup and restore of a 10,000-episode project with the
// backup's size against the database's, and priming for the user on 100,000 episodes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "annihilation/annihilator.h"
#include "crypto/encryption_engine.h"
#include "maintenance/backup.h"
#include "priming/prime_cache.h"
#include "seed_episodes.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::TestEngine;

struct Fixture {
  explicit Fixture(int64_t rows) {
    te = std::make_unique<TestEngine>();
    te->engine->ext<MasterKeys>().set_iterations_for_testing(1000);
    project = &te->default_project();
    get_encryption_engine(*project).ensure_ready_blocking();
    bench::seed_episodes(*project, rows);
  }
  std::unique_ptr<TestEngine> te;
  Project* project = nullptr;
};

Fixture& fixture(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[rows];
  if (!slot) slot = std::make_unique<Fixture>(rows);
  return *slot;
}

// Each iteration annihilates a freshly seeded project (seeding is not timed).
void BM_Annihilate(benchmark::State& state) {
  int64_t overwritten = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>(state.range(0));
    state.ResumeTiming();
    const auto result = annihilate(*f->project, "project");
    state.PauseTiming();
    overwritten = result.episodic_destroyed;
    f.reset();
    state.ResumeTiming();
  }
  state.counters["episodic_destroyed"] = static_cast<double>(overwritten);
}

void BM_BackupCreate(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  Json last;
  for (auto _ : state) last = run_sync(f.te->io, create_backup(*f.project));
  if (last.value("status", "") != "success") state.SkipWithError(last.dump().c_str());
  state.counters["db_kb"] = last.value("original_size_kb", 0.0);
  state.counters["backup_kb"] = last.value("encrypted_size_kb", 0.0);
}

void BM_BackupRestore(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  run_sync(f.te->io, create_backup(*f.project));
  Json last;
  for (auto _ : state) last = run_sync(f.te->io, restore_backup(*f.project));
  if (last.value("status", "") != "success") state.SkipWithError(last.dump().c_str());
}

// Each iteration primes afresh (the entry is dropped first, outside the timing).
void BM_PrimeForUser(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  int64_t primed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    priming::invalidate_project_primes(*f.project);
    state.ResumeTiming();
    primed = run_sync(f.te->io, priming::prime_for_user(*f.project, "local")).total_primed;
  }
  state.counters["primed"] = static_cast<double>(primed);
}

BENCHMARK(BM_Annihilate)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupCreate)->Arg(10'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupRestore)->Arg(10'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrimeForUser)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
