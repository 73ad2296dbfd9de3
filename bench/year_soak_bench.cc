// A year of use in an afternoon (year_soak.h): one project through the tool-call path over
// 365 simulated days with the scheduler's jobs on the same clock. Prints one line per
// simulated month, then the summary; the benchmark's counters repeat the year's end.
//
// The number of remembers is the argument (20,000 by default); KORVANE_SOAK_MEMORIES
// replaces it, for example 100000. KORVANE_DB_MMAP_SIZE sets the bytes of the database
// mapped into memory as for the daemon; KORVANE_SOAK_BACKUP_DAYS the backup job's interval
// in simulated days (30; 0 for none).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "year_soak.h"

namespace korvane {
namespace {

void BM_YearOfUse(benchmark::State& state) {
  soak::SoakOptions options;
  options.memories = state.range(0);
  if (const char* n = std::getenv("KORVANE_SOAK_MEMORIES")) options.memories = std::atoll(n);
  if (const char* n = std::getenv("KORVANE_SOAK_BACKUP_DAYS")) {
    options.backup_every_days = std::atof(n);
  }
  for (auto _ : state) {
    const soak::SoakResult r = soak::run_year(options, [](const soak::MonthReport& m) {
      std::printf("%s\n", soak::format_month(m).c_str());
      std::fflush(stdout);
    });
    std::printf("%s", soak::format_summary(r).c_str());
    state.counters["memories"] = static_cast<double>(options.memories);
    state.counters["bytes_per_memory"] = r.bytes_per_memory;
    state.counters["fresh_recall_at_10"] =
        r.fresh_asked ? static_cast<double>(r.fresh_found) / static_cast<double>(r.fresh_asked) : 0;
    state.counters["year_recall_at_10"] =
        r.year_asked ? static_cast<double>(r.year_found) / static_cast<double>(r.year_asked) : 0;
    state.counters["rss_MB"] = static_cast<double>(r.months.back().rss_bytes) / 1e6;
    state.counters["rss_file_MB"] = static_cast<double>(r.months.back().rss_file_bytes) / 1e6;
  }
}

BENCHMARK(BM_YearOfUse)->Arg(20'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  korvane::LogConfig log;
  log.level = korvane::LogLevel::kWarning;
  korvane::configure_logging(log);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
