// The korvane command against the real daemon on a project seeded with encrypted episodes:
//  - BM_ListPage: korvane_list of 100 memories through the daemon's /tools/list (the page a
//    `korvane list --limit 100` asks for), on one kept-alive connection;
//  - BM_Export: `korvane export --output FILE` of the whole project (the korvane binary,
//    paging korvane_list's export pages through the daemon), one run;
//  - BM_Import: `korvane import FILE` of distinct notes into another project of the same
//    daemon, one run.
// Sizes: KORVANE_CLI_BENCH_MEMORIES (default 100000) seeded memories, KORVANE_CLI_BENCH_IMPORT
// (default 10000) imported lines. The machine's load average is reported with each figure.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json_writer.h"
#include "daemon_bench_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHome;

int64_t env_size(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

const int64_t kMemories = env_size("KORVANE_CLI_BENCH_MEMORIES", 100000);
const int64_t kImport = env_size("KORVANE_CLI_BENCH_IMPORT", 10000);

// One seeded project served by one daemon for every benchmark of the run.
struct Fixture {
  Fixture() {
    bench::build_project(home, kMemories);
    served = std::make_unique<bench::DaemonFixture>(home);
  }
  DaemonHome home;
  std::unique_ptr<bench::DaemonFixture> served;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs the korvane binary in the fixture's workspace with its HOME; throws on failure.
double run_korvane(const std::string& args) {
  Fixture& f = fixture();
  const std::string command = "cd '" + (f.home.tmp.path() / "workspace").string() + "' && HOME='" +
                              f.home.tmp.path().string() + "' KORVANE_TELEMETRY_ENABLED=false '" +
                              KORVANE_BINARY + "' " + args + " >/dev/null 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) throw std::runtime_error("korvane " + args + " failed: " + std::to_string(rc));
  return seconds;
}

void BM_ListPage(benchmark::State& state) {
  Fixture& f = fixture();
  bench::Client client(f.served->port, f.served->token);
  const std::string body = py_dumps(Json{{"limit", 100}});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(client.post("/tools/list", body));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  state.counters["memories"] = static_cast<double>(kMemories);
  state.counters["p50_ms"] = bench::percentile(ms, 0.5);
  state.counters["p99_ms"] = bench::percentile(ms, 0.99);
  state.counters["load"] = bench::load_average_1min();
}

void BM_Export(benchmark::State& state) {
  const fs::path out = fixture().home.tmp.path() / "export.jsonl";
  for (auto _ : state) {
    const double seconds = run_korvane("export --output '" + out.string() + "'");
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
  size_t lines = 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) ++lines;
  state.counters["memories"] = static_cast<double>(lines);
  state.counters["load"] = bench::load_average_1min();
}

void BM_Import(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path file = f.home.tmp.path() / "import.jsonl";
  {
    std::ofstream out(file);
    for (int64_t i = 0; i < kImport; ++i) {
      out << py_dumps(Json{{"content", "Imported note " + std::to_string(i) + ": the service " +
                                           std::to_string(i * 7919 % 100003) +
                                           " keeps its cache warm after deploy " +
                                           std::to_string(i * 104729 % 1000003) + "."},
                           {"topics", {"area" + std::to_string(i % 50)}},
                           {"importance", 0.6},
                           {"created_at", "2025-06-01 12:00:00"}},
                      {.compact = true})
          << "\n";
    }
  }
  const fs::path target = f.home.tmp.path() / "imported";
  int round = 0;
  for (auto _ : state) {
    const fs::path project = target / std::to_string(round++);
    fs::create_directories(project);
    const double seconds =
        run_korvane("--project '" + project.string() + "' import '" + file.string() + "'");
    state.SetIterationTime(seconds);
    state.counters["seconds"] = seconds;
  }
  state.counters["lines"] = static_cast<double>(kImport);
  state.counters["load"] = bench::load_average_1min();
}

BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Export)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Import)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
